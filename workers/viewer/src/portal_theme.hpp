#pragma once
// The desktop's colour-scheme preference, asked once through the settings portal.
#include <chrono>

namespace plimbar::viewer {

// 1 s: the portal answers in milliseconds when it runs; a bus that hangs must not hold the
// window back noticeably.
inline constexpr std::chrono::milliseconds PORTAL_TIMEOUT{1000};

// True unless the portal answers "prefer light" (2); no bus, no portal, an error, a time-out or
// an answer of another type all mean dark. Asked on the first call only; later calls return
// the remembered answer. Needs a QCoreApplication.
bool desktop_prefers_dark();

// The same question without remembering (tests).
bool ask_portal_prefers_dark(std::chrono::milliseconds timeout = PORTAL_TIMEOUT);

}  // namespace plimbar::viewer
