// Changing requests and packing (not yet written).
#include "seven_state.hpp"

namespace sevenwell {

namespace {
// Answers the changing and packing requests with one fixed Unsupported error. The handlers ignore
// their arguments and share not_yet(), which holds the code and text of the reply, so a request
// leaves the state, the archive and local files untouched.
pp::Reply not_yet() {
  return err(pp::ErrorCode::Unsupported, "changing 7z archives is not supported yet");
}
}  // namespace

pp::Reply make_dir(SevenState&, const pp::op::Mkdir&) {
  return not_yet();
}
pp::Reply rename_path(SevenState&, const pp::op::Rename&) {
  return not_yet();
}
pp::Reply remove_path(SevenState&, const pp::op::Remove&) {
  return not_yet();
}
pp::Reply write_member(SevenState&, pp::op::Write&) {
  return not_yet();
}
pp::Reply upload_member(SevenState&, const pp::op::Upload&) {
  return not_yet();
}
pp::Reply add_local(SevenState&, const pp::op::AddLocal&, const pp::ProgressSink&) {
  return not_yet();
}
pp::Reply pack_archive(const pp::op::Pack&, const pp::ProgressSink&) {
  return not_yet();
}

}  // namespace sevenwell
