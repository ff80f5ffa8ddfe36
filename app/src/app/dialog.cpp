// The dialog layer's model and the one place that changes the open dialog.
#include <plimbar/overloaded.hpp>

#include "app/dialog.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <type_traits>

#include "app/app_state.hpp"
#include "app/pack.hpp"
#include "app/rename_sync.hpp"
#include "editor/editor_launch.hpp"
#include "i18n/localizer.hpp"
#include "runtime/logging.hpp"

namespace plimbar::app {

namespace {

// The same text as DIALOG_TARGET in dialog_execute.cpp, so rename log entries written there appear
// under this target too; change both together.
constexpr std::string_view TARGET = "plimbar::app::dialog";

// Shared by the whole process and atomic, so a token can be drawn from any thread without a lock.
std::atomic<std::uint64_t> scroll_tokens{0};

}  // namespace

// fetch_add returns the value before the addition, so the 1 added here makes the first token 1,
// then 2, 3 and so on; 0 is not handed out unless the counter wraps. Relaxed order is enough
// because a token only has to differ from the others and publishes no other data.
std::uint64_t next_scroll_token() {
  return scroll_tokens.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Maps the index carried by multi_rename_msg::TextChanged to a field: 0 is name_template, 4 is
// counter_digits, 6 is replace. The array order is therefore a contract with whoever sends the
// message. The pointer refers into this record and is valid only as long as the record is.
std::string* dlg::MultiRename::text(std::uint8_t index) {
  std::string* texts[] = {&name_template,  &ext_template, &counter_start, &counter_step,
                          &counter_digits, &search,       &replace};
  // The bound must equal the array length. An index of 7 or more gives null, which the TextChanged
  // handler tests before it writes.
  return index < 7 ? texts[index] : nullptr;
}

// Compares what the user can set in the form and leaves out the results and the selected row, so
// two searches with different hits can still count as the same form. A new form option has to be
// added here, or two forms differing only in it compare equal.
bool dlg::same_search_form(const Search& a, const Search& b) {
  return a.mask == b.mask && a.exclude == b.exclude && a.find_content == b.find_content &&
         a.query == b.query && a.mode == b.mode && a.case_sensitive == b.case_sensitive &&
         a.whole_word == b.whole_word && a.negative == b.negative;
}

// The returned text is the key in config.dialog_sizes, both when a size is stored and when it is
// looked up. Changing a string makes sizes saved under the old one unreachable.
std::string_view dialog_kind_key(DialogKind kind) {
  switch (kind) {
    case DialogKind::Search:
      return "search";
    case DialogKind::Synchronize:
      return "synchronize";
    case DialogKind::MultiRename:
      return "multirename";
    case DialogKind::Settings:
      return "settings";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer; it
  // then shares the search dialog's key.
  return "search";
}

config::DialogSize dialog_size(DialogKind kind,
                               const std::map<std::string, config::DialogSize>& saved,
                               float window_width, float window_height) {
  // A saved size is returned as it stands: the limits below apply only to a size derived from the
  // window.
  if (auto it = saved.find(std::string(dialog_kind_key(kind))); it != saved.end())
    return it->second;
  // Takes 82% of the width held within 440 to 1100, and 85% of the height held within 340 to 1400.
  // A 1000 by 1000 window gives 820 by 850; a 2000 by 2000 one would give 1640 by 1700 and is cut
  // to 1100 by 1400; a 400 by 300 one is raised to 440 by 340, larger than the window itself.
  return {std::min(1100.0f, std::max(440.0f, 0.82f * window_width)),
          std::min(1400.0f, std::max(340.0f, 0.85f * window_height))};
}

// Writes the permission bits with the set-id and sticky bits as at least four octal digits. File
// type bits are masked off first, so 0100644 gives "0644".
std::string format_octal_mode(std::uint32_t mode) {
  char buf[16];
  // After the mask at most four digits remain, so the buffer cannot run out and ec needs no test.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mode & 07777u, 8);
  std::string digits(buf, end);
  // to_chars writes no leading zeros: 0644 comes out as "644" and gets one zero, and mode 0 comes
  // out as "0" and gets three.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

// The counterpart of format_octal_mode: "0755" and "755" both give 0755. It serves the octal field
// while the user types and again when the attributes dialog is confirmed, so both accept the same
// texts.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text) {
  // Only digits 0 to 7: a blank, a sign or an empty field is no mode (reading those as 0 would
  // clear every permission bit of the files on Apply).
  if (text.empty() || text.find_first_not_of("01234567") != std::string_view::npos)
    return std::nullopt;
  // Leading zeros are skipped by hand, so what is left is either empty or starts with a
  // significant digit.
  std::size_t i = 0;
  while (i < text.size() && text[i] == '0')
    ++i;
  std::string_view rest = text.substr(i);
  // The text was not empty, so nothing left means it was all zeros: "000" is a real mode 0, unlike
  // an empty field.
  if (rest.empty()) return 0;
  std::uint32_t value = 0;
  // The digits are known to be octal, so the failure left to catch is a number too large for 32
  // bits, such as "40000000000".
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 8);
  if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  // Higher bits are dropped rather than refused: "10644" gives 0644.
  return value & 07777u;
}

namespace {

// The next copy direction of a comparison row: a left-only row cycles over 0 and 2, a right-only
// row over 1 and 2, any other over 0, 1, 2.
std::uint8_t next_direction(const SyncRow& row) {
  // A one-sided row has nothing to copy from the other side, so that direction is left out of its
  // cycle. A row present on both sides goes 0, 1, 2 and back to 0; a left-only row alternates
  // between 0 and 2.
  std::vector<std::uint8_t> cycle;
  if (row.on_left && !row.on_right)
    cycle = {0, 2};
  else if (row.on_right && !row.on_left)
    cycle = {1, 2};
  else
    cycle = {0, 1, 2};
  auto it = std::find(cycle.begin(), cycle.end(), row.direction);
  // A direction the row's cycle does not contain moves to its second entry: a left-only row
  // standing at 1 goes to 2. Each cycle has at least two entries, so the index is valid.
  if (it == cycle.end()) return cycle[1];
  ++it;
  // Stepping past the last entry wraps to the first, so a right-only row at 2 goes back to 1.
  return it == cycle.end() ? cycle.front() : *it;
}

}  // namespace

// Captures the side together with the store it shows at this moment. A confirmed dialog works on
// this pair, so a panel that has switched to another store since does not redirect the work.
DialogOrigin App::dialog_origin(Side side) const {
  return {side, panel(side).vfs};
}

// Changes the configuration in memory only, adding the entry or overwriting it. Writing it out is
// left to the caller, as the ResizeEnd message does.
void App::set_dialog_size(DialogKind kind, float width, float height) {
  config.dialog_sizes[std::string(dialog_kind_key(kind))] = config::DialogSize{width, height};
}

// Hands the open dialog to execute_dialog by value; with none open it does nothing and returns an
// empty task.
AppTask App::confirm_dialog() {
  if (!dialogs.current) return {};
  Dialog taken = std::move(*dialogs.current);
  // The slot must be emptied before the dialog runs, not after: execute_dialog may put the same
  // dialog back, as for an empty folder name, or open a follow-up such as the rename conflict, and
  // a later reset would close it.
  dialogs.current.reset();
  return execute_dialog(std::move(taken));
}

AppTask App::handle_dialog_message(DialogMessage message) {
  // Gives the open dialog as a T, or null when none or another kind is open. Handlers that edit a
  // record go through it, so a message arriving after its dialog was replaced changes nothing. The
  // type_identity argument lets the call name T.
  auto open = [this]<class T>(std::type_identity<T>) -> T* {
    return dialogs.current ? std::get_if<T>(&*dialogs.current) : nullptr;
  };
  // Only drops the record; stopping a search and remembering the form are separate steps that
  // cancel_dialog and the search Close message add.
  auto close = [this] { dialogs.current.reset(); };
  auto store_scroll = [this](const search_msg::ListScrolled& s) {
    dialogs.list_scroll = {s.offset, s.viewport_height, s.row_height};
  };

  // The message was taken by value and is visited by mutable reference, so handlers can move typed
  // text into the record instead of copying it.
  return std::visit(
      Overloaded{
          [&](dmsg::TextInput& m) -> AppTask {
            if (!dialogs.current) return {};
            // One message serves five dialogs with a single text field. Any other dialog matches
            // no branch and the text is dropped.
            std::visit(
                [&](auto& d) {
                  using T = std::decay_t<decltype(d)>;
                  if constexpr (std::is_same_v<T, dlg::Mkdir> || std::is_same_v<T, dlg::Rename>)
                    d.name = std::move(m.text);
                  else if constexpr (std::is_same_v<T, dlg::SelectMask> ||
                                     std::is_same_v<T, dlg::Filter>)
                    d.mask = std::move(m.text);
                  else if constexpr (std::is_same_v<T, dlg::EditorSetup>)
                    d.command = std::move(m.text);
                },
                *dialogs.current);
            return {};
          },
          [&](dmsg::MaskCaseToggled& m) -> AppTask {
            if (auto* d = open(std::type_identity<dlg::SelectMask>{})) d->case_sensitive = m.on;
            return {};
          },
          [&](dmsg::Confirm&) { return confirm_dialog(); },
          [&](dmsg::Cancel&) -> AppTask {
            // Cancelling the editor setup does not simply close: an alert naming the file's mime
            // type takes its place, and cancel_dialog is not run on this path.
            if (auto* d = open(std::type_identity<dlg::EditorSetup>{})) {
              std::string mime = d->mime;
              dialogs.current = dlg::Alert{i18n::tr("alert-cannot-open-editing"),
                                           i18n::tr_args("alert-no-editor-body", {{"mime", mime}})};
              return {};
            }
            cancel_dialog();
            return {};
          },
          [&](dmsg::Close&) -> AppTask {
            close();
            return {};
          },
          [&](dmsg::ConflictChoice& m) { return answer_conflict(m.choice); },
          [&](dmsg::Search& m) -> AppTask {
            return std::visit(
                Overloaded{
                    [&](search_msg::Start&) { return confirm_dialog(); },
                    [&](search_msg::Stop&) -> AppTask {
                      // Only raises the flag the search was given; the dialog stays open with the
                      // results it has.
                      if (search.cancel) search.cancel->store(true);
                      return {};
                    },
                    [&](search_msg::Close&) -> AppTask {
                      search.stop();
                      // Comes before close(), while the form's record still exists.
                      dialogs.remember_search();
                      close();
                      return {};
                    },
                    [&](search_msg::ListScrolled& s) -> AppTask {
                      store_scroll(s);
                      return {};
                    },
                    [&](auto& member) -> AppTask {
                      using T = std::decay_t<decltype(member)>;
                      // These act on a hit and are passed on with the whole message, so they must
                      // branch off before the code below that treats a message as a form edit.
                      if constexpr (std::is_same_v<T, search_msg::OpenRow> ||
                                    std::is_same_v<T, search_msg::ShowInPanel> ||
                                    std::is_same_v<T, search_msg::Preview> ||
                                    std::is_same_v<T, search_msg::Edit> ||
                                    std::is_same_v<T, search_msg::ViewLog>)
                        return search_hit_action(m.message);
                      auto* d = open(std::type_identity<dlg::Search>{});
                      if (!d) return {};
                      if constexpr (std::is_same_v<T, search_msg::MaskChanged>)
                        d->mask = std::move(member.text);
                      else if constexpr (std::is_same_v<T, search_msg::ExcludeChanged>)
                        d->exclude = std::move(member.text);
                      else if constexpr (std::is_same_v<T, search_msg::QueryChanged>)
                        d->query = std::move(member.text);
                      else if constexpr (std::is_same_v<T, search_msg::SelectRow>) {
                        // A row past the end of the results is ignored and the earlier selection
                        // kept.
                        if (member.row < d->results.size()) d->selected = member.row;
                      } else if constexpr (std::is_same_v<T, search_msg::FindContentToggled>)
                        d->find_content = member.on;
                      else if constexpr (std::is_same_v<T, search_msg::CaseToggled>)
                        d->case_sensitive = member.on;
                      else if constexpr (std::is_same_v<T, search_msg::WholeWordToggled>)
                        d->whole_word = member.on;
                      else if constexpr (std::is_same_v<T, search_msg::NegativeToggled>)
                        d->negative = member.on;
                      else if constexpr (std::is_same_v<T, search_msg::ModeSelected>)
                        d->mode = member.mode;
                      return {};
                    },
                },
                m.message);
          },
          [&](dmsg::Settings& m) { return apply_settings_message(std::move(m.message)); },
          [&](dmsg::Pack& m) -> AppTask {
            return std::visit(
                Overloaded{
                    [&](pack_msg::Confirm&) { return confirm_dialog(); },
                    [&](pack_msg::Cancel&) -> AppTask {
                      close();
                      return {};
                    },
                    [&](auto& member) -> AppTask {
                      auto* d = open(std::type_identity<dlg::Pack>{});
                      if (!d) return {};
                      using T = std::decay_t<decltype(member)>;
                      if constexpr (std::is_same_v<T, pack_msg::NameChanged>)
                        d->name = std::move(member.text);
                      else if constexpr (std::is_same_v<T, pack_msg::PasswordChanged>)
                        d->password = std::move(member.text);
                      else if constexpr (std::is_same_v<T, pack_msg::PasswordConfirmChanged>)
                        d->password_confirm = std::move(member.text);
                      else if constexpr (std::is_same_v<T, pack_msg::ChunkSizeChanged>)
                        d->chunk_size = std::move(member.text);
                      else if constexpr (std::is_same_v<T, pack_msg::PackerSelected>) {
                        // Switching packer keeps the level index where it can: index 8 becomes 2
                        // for a packer with three levels. A packer with none gives 0, tested first
                        // because n - 1 would wrap around.
                        if (member.index < d->packers.size()) {
                          d->packer_index = member.index;
                          const auto n = d->packers[member.index].levels.size();
                          d->level_index =
                              n == 0 ? 0 : std::min<std::uint64_t>(d->level_index, n - 1);
                        }
                      } else if constexpr (std::is_same_v<T, pack_msg::LevelSelected>) {
                        // A level the chosen packer does not offer (a click on a list drawn
                        // for another packer) is ignored: the level shown is the one written.
                        if (!d->packers.empty() &&
                            member.index < d->packers[chosen_packer_index(*d)].levels.size())
                          d->level_index = member.index;
                      } else if constexpr (std::is_same_v<T, pack_msg::EncryptToggled>) {
                        d->encrypt = member.on;
                        // Turning encryption off wipes both passwords and the options that depend
                        // on it, so turning it on again starts from empty fields.
                        if (!member.on) {
                          d->password.clear();
                          d->password_confirm.clear();
                          d->encrypt_names = false;
                          d->reveal_password = false;
                        }
                      } else if constexpr (std::is_same_v<T, pack_msg::EncryptNamesToggled>)
                        d->encrypt_names = member.on;
                      else if constexpr (std::is_same_v<T, pack_msg::RevealToggled>) {
                        d->reveal_password = member.on;
                        // Showing the password empties the confirmation, and hiding it again does
                        // not bring the old text back.
                        if (member.on) d->password_confirm.clear();
                      }
                      return {};
                    },
                },
                m.message);
          },
          [&](dmsg::Password& m) -> AppTask {
            if (std::holds_alternative<password_msg::Cancel>(m.message)) {
              close();
              return {};
            }
            auto* d = open(std::type_identity<dlg::Password>{});
            if (!d) return {};
            if (auto* p = std::get_if<password_msg::PasswordChanged>(&m.message)) {
              d->password = std::move(p->text);
              // The error described the previous attempt, so the first edit removes it.
              d->error.reset();
            } else if (auto* s = std::get_if<password_msg::ShowToggled>(&m.message)) {
              d->show_password = s->on;
            } else if (std::holds_alternative<password_msg::Unlock>(m.message)) {
              // Reached only while the password dialog is open; the dialog is not closed here.
              return start_unlock();
            }
            return {};
          },
          [&](dmsg::Network& m) -> AppTask { return handle_network_message(m.message); },
          [&](dmsg::MultiRename& m) -> AppTask {
            return std::visit(Overloaded{
                                  [&](multi_rename_msg::Confirm&) { return confirm_dialog(); },
                                  [&](multi_rename_msg::Cancel&) -> AppTask {
                                    close();
                                    return {};
                                  },
                                  [&](multi_rename_msg::TextChanged& t) -> AppTask {
                                    if (auto* d = open(std::type_identity<dlg::MultiRename>{}))
                                      if (auto* text = d->text(t.index)) *text = std::move(t.text);
                                    return {};
                                  },
                                  [&](multi_rename_msg::CaseSelected& c) -> AppTask {
                                    if (auto* d = open(std::type_identity<dlg::MultiRename>{}))
                                      d->case_mode = c.mode;
                                    return {};
                                  },
                              },
                              m.message);
          },
          [&](dmsg::Bookmarks& m) -> AppTask { return handle_bookmarks_message(m.message); },
          [&](dmsg::Synchronize& m) -> AppTask {
            return std::visit(Overloaded{
                                  [&](synchronize_msg::Confirm&) { return confirm_dialog(); },
                                  [&](synchronize_msg::Cancel&) -> AppTask {
                                    close();
                                    return {};
                                  },
                                  [&](synchronize_msg::ListScrolled& s) -> AppTask {
                                    store_scroll(s);
                                    return {};
                                  },
                                  [&](synchronize_msg::CycleRow& c) -> AppTask {
                                    if (auto* d = open(std::type_identity<dlg::Synchronize>{}))
                                      if (c.row < d->rows.size())
                                        d->rows[c.row].direction = next_direction(d->rows[c.row]);
                                    return {};
                                  },
                                  [&](synchronize_msg::CompareTimeToggled& t) -> AppTask {
                                    if (auto* d = open(std::type_identity<dlg::Synchronize>{})) {
                                      // Handed the whole record rather than setting a flag.
                                      set_sync_mode(*d, t.on);
                                    }
                                    return {};
                                  },
                              },
                              m.message);
          },
          [&](dmsg::Attributes& m) -> AppTask {
            return std::visit(Overloaded{
                                  [&](attributes_msg::Confirm&) { return confirm_dialog(); },
                                  [&](attributes_msg::Cancel&) -> AppTask {
                                    close();
                                    return {};
                                  },
                                  [&](attributes_msg::ToggleBits& t) -> AppTask {
                                    if (auto* d = open(std::type_identity<dlg::Attributes>{})) {
                                      // Flips each bit of the mask on its own: 0644 with mask 0111
                                      // becomes 0755, and 0744 with the same mask becomes 0655.
                                      // The text is then rewritten from the mode, which also
                                      // replaces an invalid entry and its note.
                                      d->mode ^= t.mask;
                                      d->octal = format_octal_mode(d->mode);
                                      d->message.reset();
                                    }
                                    return {};
                                  },
                                  [&](attributes_msg::OctalChanged& o) -> AppTask {
                                    if (auto* d = open(std::type_identity<dlg::Attributes>{})) {
                                      // The text is kept exactly as typed, even when it is no
                                      // mode, so editing is not disturbed. The mode then stays at
                                      // the last valid value: after "075" and then "0758" it is
                                      // still 075. execute_dialog parses the text again, so that
                                      // older mode is not applied.
                                      d->octal = std::move(o.text);
                                      if (auto mode = parse_octal_mode(d->octal)) {
                                        d->mode = *mode;
                                        d->message.reset();
                                      } else {
                                        d->message = i18n::tr("attr-octal-invalid");
                                      }
                                    }
                                    return {};
                                  },
                              },
                              m.message);
          },
          [&](dmsg::AboutAction& m) -> AppTask {
            if (m.action != 0) {
              close();
              return {};
            }
            // The desktop's URL opener, started on its own and never waited for; the about box
            // stays open.
            if (auto started = editor::launch_editor("xdg-open", PLIMBAR_WEBSITE); !started)
              log_warn(TARGET, "failed to open URL in browser",
                       {{"error", started.error().kind == editor::EditorLaunchFailure::Kind::Run
                                      ? started.error().error
                                      : std::string("xdg-open")}});
            return {};
          },
          [&](dmsg::PluginInstall& m) {
            return handle_plugin_install_message(std::move(m.message));
          },
          [&](dmsg::Update& m) { return update_action(m.action); },
          [&](dmsg::Resized& m) -> AppTask {
            // Kept in memory only; the configuration is saved on ResizeEnd, not for each step of a
            // resize.
            set_dialog_size(m.kind, m.width, m.height);
            return {};
          },
          [&](dmsg::ResizeEnd& m) -> AppTask {
            set_dialog_size(m.kind, m.width, m.height);
            return save_config_task();
          },
      },
      message);
}

// Ends the open dialog together with what hangs on it. The reset is last, so the steps that
// remember the search form and the settings category run while the record still exists.
void App::cancel_dialog() {
  search.stop();
  dialogs.remember_search();
  dialogs.remember_settings_category();
  drop_parks();
  dialogs.current.reset();
}

// Closes an editor setup without the alert that the Cancel message shows, because that alert is
// raised in the message handler and not here.
void App::escape_dialog() {
  search.stop();
  dialogs.remember_search();
  dialogs.remember_settings_category();
  drop_parks();
  dialogs.current.reset();
}

}  // namespace plimbar::app
