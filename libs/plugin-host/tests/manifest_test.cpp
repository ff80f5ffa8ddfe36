// The manifest reader and the matchers.
#include <gtest/gtest.h>
#include <plugin_host/manifest.hpp>

using namespace plugin_host;

namespace {

// A raw string, so the icon's backslash escape reaches the manifest reader undecoded and it is the
// reader that turns it into one character. The text ends inside the [packer] table, which matters
// to the test that appends to it.
constexpr std::string_view ZIP = R"(id = "zip"
name = "Zip archive"
version = "1.4.4"
kind = "packer"
exe = "zipwell"

[packer]
extensions = ["zip"]
mime = ["application/zip"]
can_pack = true
compression_levels = ["Store", "Fast", "Normal", "Best"]
supports_password = true
supports_chunking = false
icon = "\uf410"
)";

// The last field has no `kind`, no `default` and no `required`, and so shows what the reader fills
// in: a text field, an empty default, not required.
constexpr std::string_view SMB = R"(id = "smb"
name = "SMB"
version = "1.2.7"
kind = "vfs"
exe = "smbridge"

[connection]
fields = [
  { key = "host", label = "Host", kind = "text", required = true },
  { key = "port", label = "Port", kind = "number", default = "445" },
  { key = "user", label = "User", kind = "text" },
  { key = "password", label = "Password", kind = "secret" },
  { key = "share", label = "Share" },
]
)";

TEST(ParseManifest, ReadsTheShippedForms) {
  auto zip = parse_manifest(ZIP);
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(zip->kind, PluginKind::Packer);
  EXPECT_EQ(zip->version, "1.4.4");
  // The reader is given text alone and knows no folder, so `dir` stays empty.
  EXPECT_TRUE(zip->dir.empty());
  ASSERT_TRUE(zip->packer);
  EXPECT_EQ(zip->packer->icon, U'\uf410');
  EXPECT_EQ(zip->packer->compression_levels.size(), 4u);
  // The key is absent from the text; an absent flag reads as false.
  EXPECT_FALSE(zip->packer->supports_encrypt_names);

  auto smb = parse_manifest(SMB);
  ASSERT_TRUE(smb) << smb.error().message;
  ASSERT_EQ(smb->connection->fields.size(), 5u);
  EXPECT_EQ(smb->connection->fields[0], (FieldSpec{"host", "Host", FieldKind::Text, "", true}));
  EXPECT_EQ(smb->connection->fields[1].default_value, "445");
  EXPECT_EQ(smb->connection->fields[3].kind, FieldKind::Secret);
  EXPECT_EQ(smb->connection->fields[4], (FieldSpec{"share", "Share", FieldKind::Text, "", false}));

  // "extra" lands in [packer], the table still open at the end of ZIP, and [other] opens a new
  // one. Unknown keys and unknown tables are both ignored, so the result equals the plain
  // manifest.
  auto extra = parse_manifest(std::string(ZIP) + "extra = 1\n[other]\nx = 2\n");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, *zip);
}

TEST(ParseManifest, MalformedFilesNameWhatIsWrong) {
  const std::string head = "id = \"x\"\nname = \"X\"\n";
  struct Case {
    std::string text;
    std::string expected;  // part of the message
  };
  // Kind names are case-sensitive: "VFS" is refused where "vfs" is read. Values are not converted
  // either: a default written as the number 445 is an error, and so is the string "yes" for a
  // boolean. An icon must be exactly one character, so both "ab" and the empty string fail.
  const Case cases[] = {
      {head + "kind = \"VFS\"\nexe = \"x\"\n",
       "unknown variant `VFS`, expected one of `vfs`, `viewer`, `packer`"},
      {head + "kind = \"vfs\"\n", "missing field `exe`"},
      {"name = \"X\"\nkind = \"vfs\"\nexe = \"x\"\n", "missing field `id`"},
      {head + "kind = \"vfs\"\nexe = \"x\"\n[connection]\nfields = [{ key = \"p\", label = \"P\", "
              "kind = \"password\" }]\n",
       "unknown variant `password`"},
      {head + "kind = \"vfs\"\nexe = \"x\"\n[connection]\nfields = [{ key = \"p\", label = \"P\", "
              "default = 445 }]\n",
       "expected a string"},
      {head + "kind = \"packer\"\nexe = \"x\"\n[packer]\nicon = \"ab\"\n", "expected a character"},
      {head + "kind = \"packer\"\nexe = \"x\"\n[packer]\nicon = \"\"\n", "expected a character"},
      {head + "kind = \"packer\"\nexe = \"x\"\n[packer]\nextensions = \"zip\"\n",
       "expected a sequence"},
      {head + "kind = \"packer\"\nexe = \"x\"\n[packer]\ncan_pack = \"yes\"\n",
       "expected a boolean"},
      {head + "kind = \"vfs\"\nexe = \"x\"\nconnection = 3\n", "expected struct ConnectionSpec"},
      {head + "kind = \"viewer\"\nexe = \"x\"\nviewer = \"svg\"\n", "expected struct ContentSpec"},
      {head + "kind = \"vfs\"\nexe = \"x\"\nexe = \"y\"\n", "line 5"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text);
    // Must stop the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
  }
  // `exe` is any string: empty, absolute, or reaching out of the manifest's folder.
  for (const std::string exe : {"bin/../x", "", "/usr/bin/x", "sub/../../x"}) {
    auto r = parse_manifest(head + "kind = \"vfs\"\nexe = \"" + exe + "\"\n");
    ASSERT_TRUE(r) << exe;
    // The reader hands `exe` on as written, without joining or normalising it, so a caller can't
    // take it to lie within the plugin's folder.
    EXPECT_EQ(r->exe, exe);
  }
}

TEST(Matchers, ExtensionsAndMimeTypes) {
  struct Ext {
    std::vector<std::string> list;
    std::string name;
    bool match;
  };
  // Case is ignored on both sides and a leading dot in a list entry is dropped. The entry must
  // follow a dot or be the whole name: "zip" matches, "azip" does not. A compound entry needs all
  // its parts, so "tar.gz" refuses "x.gz", while "gz" accepts "x.tar.gz". An entry that is empty
  // or just a dot matches nothing, not even "a.", but does not stop the search: {"", "zip"} still
  // finds "b.zip".
  const Ext exts[] = {
      {{"zip"}, "a.zip", true},       {{"zip"}, "A.ZIP", true},     {{"zip"}, ".zip", true},
      {{"zip"}, "zip", true},         {{"zip"}, "azip", false},     {{".Zip"}, "a.zip", true},
      {{"tar.gz"}, "x.TAR.GZ", true}, {{"tar.gz"}, "x.gz", false},  {{"tar.gz"}, "x.tgz", false},
      {{"gz"}, "x.tar.gz", true},     {{}, "a.zip", false},         {{""}, "a.", false},
      {{"."}, "a.", false},           {{"", "zip"}, "b.zip", true},
  };
  for (const auto& e : exts)
    EXPECT_EQ(extension_matches_any(e.list, e.name), e.match) << e.name;

  struct Mime {
    std::vector<std::string> list;
    std::string mime;
    bool match;
  };
  const Mime mimes[] = {
      {{"image/*"}, "image/png", true},
      {{"image/*"}, "IMAGE/PNG", true},
      {{"image/*"}, "image", true},
      {{"image/*"}, "imagex/png", false},
      {{"application/zip"}, "Application/ZIP", true},
      {{}, "image/png", false},
  };
  for (const auto& m : mimes)
    EXPECT_EQ(mime_matches_any(m.list, m.mime), m.match) << m.mime;
}

}  // namespace
