#pragma once
// A dialog body that follows its record in place. Most dialog views are rebuilt only when their
// dialog or focused button changes; a form whose sections come and go with its own choices
// (the pack form) instead takes every new record through `sync`, keeping the input being typed
// in and its cursor.
#include <QWidget>

#include "app/dialog.hpp"

namespace plimbar::views::dialogs {

// The widget name of such a body, for the window to find it inside the dialog's card.
inline constexpr const char* LIVE_DIALOG_BODY_ID = "liveDialogBody";

class LiveDialogBody : public QWidget {
 public:
  explicit LiveDialogBody(QWidget* parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(LIVE_DIALOG_BODY_ID));
  }
  // The open dialog changed but is still the dialog this body was built for.
  virtual void sync(const app::Dialog& dialog) = 0;
};

}  // namespace plimbar::views::dialogs
