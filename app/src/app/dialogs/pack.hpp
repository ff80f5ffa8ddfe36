/*
 * Keeps everything entered in the pack form in one record, with small messages that each carry one
 * changed value. Confirm and Cancel carry nothing, so whatever handles a confirmation has to read
 * the values from the record. Packers and levels are chosen by position, not by id.
 */
#pragma once
// The pack dialog, the packers it offers, and its messages.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/dialogs/common.hpp"

namespace plimbar::app {

// One packer plugin offered by the pack dialog.
struct PackerChoice {
  std::string id;
  std::string name;
  std::string extension;
  std::vector<std::string> levels;
  bool supports_password = false;
  bool supports_chunking = false;
  bool supports_encrypt_names = false;
};

namespace dlg {
struct Pack {
  std::vector<std::string> paths;
  std::string folder;
  std::string name;
  // Starts empty, and then the default packer_index of 0 names no entry, so check the size before
  // indexing.
  std::vector<PackerChoice> packers;
  std::string password;
  std::string password_confirm;
  // Kept as typed text, so it must be parsed before it can serve as a number.
  std::string chunk_size;
  std::uint64_t packer_index = 0;
  std::uint64_t level_index = 0;
  bool encrypt = false;
  bool encrypt_names = false;
  bool reveal_password = false;
  // Fixes the side and store that `paths` belong to, even if another panel becomes active.
  DialogOrigin origin;
};
}  // namespace dlg

namespace pack_msg {
struct NameChanged {
  std::string text;
};
struct PackerSelected {
  std::uint64_t index = 0;
};
struct LevelSelected {
  std::uint64_t index = 0;
};
struct EncryptToggled {
  bool on = false;
};
struct EncryptNamesToggled {
  bool on = false;
};
struct PasswordChanged {
  std::string text;
};
struct PasswordConfirmChanged {
  std::string text;
};
struct RevealToggled {
  bool on = false;
};
struct ChunkSizeChanged {
  std::string text;
};
struct Confirm {};
struct Cancel {};
}  // namespace pack_msg
using PackMessage =
    std::variant<pack_msg::NameChanged, pack_msg::PackerSelected, pack_msg::LevelSelected,
                 pack_msg::EncryptToggled, pack_msg::EncryptNamesToggled, pack_msg::PasswordChanged,
                 pack_msg::PasswordConfirmChanged, pack_msg::RevealToggled,
                 pack_msg::ChunkSizeChanged, pack_msg::Confirm, pack_msg::Cancel>;

}  // namespace plimbar::app
