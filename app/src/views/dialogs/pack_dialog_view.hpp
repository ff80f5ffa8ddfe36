#pragma once
// The pack dialog (archive name, type, level, password, volumes) and the question about the
// symbolic links found in the selection. Controls carry their text key as widget name: the
// name input is the shared dialog input ("dialogInput"), the others "pack-password",
// "pack-confirm-password", "pack-chunk", "pack-encrypt", "pack-reveal", "pack-encrypt-names",
// "pack-packer-<j>", "pack-level-<k>", "button-cancel", "pack-confirm", "pack-passwords-mismatch".
#include <QWidget>
#include <string>

#include "app/dialog.hpp"
#include "views/dialogs/dialog_frame.hpp"
#include "views/dialogs/live_dialog.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace plimbar::views::dialogs {

// The pack form in the dialog card; its body follows later records through `sync`.
QWidget* pack_view(QWidget* parent, const app::dlg::Pack& form, const SendDialog& send);

// The links question in the dialog card: Cancel (focus 0) and "pack-symlinks-continue" (1).
QWidget* pack_symlinks_view(QWidget* parent, const app::dlg::PackSymlinks& question,
                            const SendDialog& send);

class PackDialogBody : public LiveDialogBody {
 public:
  PackDialogBody(QWidget* parent, const app::dlg::Pack& form, SendDialog send);
  void sync(const app::Dialog& dialog) override;
  void sync_form(const app::dlg::Pack& form);

 private:
  // Builds the sections for the form's choices; what is typed is set by `fill`.
  void build(const app::dlg::Pack& form);
  void fill(const app::dlg::Pack& form);
  void send_pack(app::PackMessage message) const;

  SendDialog send_;
  QVBoxLayout* outer_ = nullptr;
  QWidget* content_ = nullptr;
  std::string shape_;  // the choices `content_` was built for
  QLineEdit* name_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* password_confirm_ = nullptr;
  QLineEdit* chunk_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* mismatch_ = nullptr;
  QPushButton* confirm_ = nullptr;
};

}  // namespace plimbar::views::dialogs
