#pragma once
// The credential store: passwords of saved network connections live in the desktop's
// Secret Service, or in the kernel's key retention service (keyutils) when no Secret
// Service can be reached. Every operation here blocks on D-Bus or a system call: callers
// run them on the blocking pool, never on the GUI thread (a keyring prompt would freeze
// the window).
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <plimbar/expected.hpp>

#include "config/config.hpp"

namespace plimbar::keychain {

inline constexpr std::string_view kKeychainService = "plimbar";

struct KeychainError {
  bool no_entry = false;  // the store has no such entry
  std::string text;
};

// One store: entries are (service, account) pairs holding a password.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::string_view name() const = 0;
  virtual plimbar::expected<std::string, KeychainError> get(std::string_view service,
                                                            std::string_view account) = 0;
  virtual plimbar::expected<void, KeychainError> set(std::string_view service,
                                                     std::string_view account,
                                                     std::string_view secret) = 0;
  virtual plimbar::expected<void, KeychainError> remove(std::string_view service,
                                                        std::string_view account) = 0;
};

// The Secret Service on the session bus ("secret-service"); fails when it cannot be reached.
plimbar::expected<std::unique_ptr<CredentialStore>, std::string> open_secret_service_store();
// The kernel's user keyring ("linux-keyutils").
std::unique_ptr<CredentialStore> make_keyutils_store();

// Registers the process-wide store once, Secret Service first; returns its name. Later
// calls change nothing and return the name registered first.
std::string register_credential_store();

// Puts `store` in place of the registered store (none at first) and returns the one it
// replaces; a program or test that brings its own store registers it this way.
std::unique_ptr<CredentialStore> install_credential_store(std::unique_ptr<CredentialStore> store);

// An entry of the registered store: the service "plimbar" and an account.
class KeychainEntry {
 public:
  plimbar::expected<std::string, KeychainError> get_password() const;
  plimbar::expected<void, KeychainError> set_password(std::string_view secret) const;
  plimbar::expected<void, KeychainError> delete_credential() const;

 private:
  friend plimbar::expected<KeychainEntry, KeychainError> keychain_entry(std::string_view);
  std::string account_;
};
// Fails only when no store is registered.
plimbar::expected<KeychainEntry, KeychainError> keychain_entry(std::string_view account);

// The password saved for a connection, logging what happened. With the saved shares given,
// a password still stored under the share's unescaped identity is moved first when the share
// has none under its identity (`move_unescaped_secret`).
std::optional<std::string> load_secret(const config::NetworkShare& share,
                                       std::span<const config::NetworkShare> saved = {});
// A share whose host holds an "@" or whose field values hold a "," has an escaped identity
// now, and its password may still be stored under the unescaped one. It moves to the share's
// identity when exactly one saved connection of `saved` maps to the unescaped identity: this
// share. When two do, that password may be either's and is left where it is: this share's
// password is asked again rather than sent to what may be another host. True when one moved.
bool move_unescaped_secret(const config::NetworkShare& share,
                           std::span<const config::NetworkShare> saved);
// `move_unescaped_secret` for every saved share whose identity is escaped.
void move_unescaped_secrets(std::span<const config::NetworkShare> saved);
// Stores the password under the connection's identity; failures are logged only.
void save_secret(const config::NetworkShare& share, std::string_view password);
// Deletes the connection's password; every failure is ignored.
void forget_secret(const config::NetworkShare& share);

// A connection field of a network plugin: its key and default value.
struct ConnectionField {
  std::string key;
  std::string default_value;
};
// "scheme://[user@]host[:port][/share]" from the plugin's fields and the values entered for
// them in the same order; empty without fields or host.
std::string share_account_key(std::string_view scheme,
                              const std::optional<std::vector<ConnectionField>>& fields,
                              const std::vector<std::string>& values);

}  // namespace plimbar::keychain
