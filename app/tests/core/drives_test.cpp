/*
 * Exercises drive discovery and the mount and eject actions at three levels. Parsing and planning
 * functions get literal mount tables, lsblk output and rows; the fixture puts shell scripts first
 * on PATH, so that real child processes run and their command lines are recorded; the last test
 * mounts a loop device when run as root. Listing joins two sources: the mount table says what is
 * mounted, and the lsblk rows add the removable flag and the partitions not yet mounted. Eject
 * uses the same rows to find the other partitions and the parent disk.
 */
#include <sys/mount.h>
#include <unistd.h>
#include <plugin_host/vfs.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "drives/drive_actions.hpp"
#include "drives/drives.hpp"
#include "plimbar/os_error.hpp"
#include "test_env.hpp"
#include "util/child_process.hpp"

using namespace plimbar::drives;
using plimbar::testing::file_text;
using plimbar::testing::ScopedEnv;
using plimbar::testing::TempDir;

namespace {

// Writes a row in the KEY="value" form of lsblk -P that parse_lsblk_rows reads. Nothing is escaped
// here, so keep quotes and backslashes out of the values.
std::string lsblk_line(const LsblkRow& r) {
  return "PATH=\"" + r.path + "\" LABEL=\"" + r.label + "\" FSTYPE=\"" + r.fstype +
         "\" MOUNTPOINT=\"" + r.mountpoint + "\" RM=\"" + (r.rm ? "1" : "0") + "\" HOTPLUG=\"" +
         (r.hotplug ? "1" : "0") + "\" TYPE=\"" + r.kind + "\" PKNAME=\"" + r.pkname + "\"\n";
}

void write_file(const std::filesystem::path& p, const std::string& text, bool exec = false) {
  std::ofstream(p) << text;
  // This replaces the mode with 0700, which lets a script be started by name from PATH.
  if (exec) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// The flag defaults to false because a mounted drive without a matching lsblk row is listed as not
// removable.
Drive mounted(std::string name, std::optional<std::string> dev, std::string at, bool rm = false) {
  return Drive{std::move(name), std::move(dev), std::move(at), rm};
}

}  // namespace

TEST(MountTable, FieldEscapes) {
  struct Case {
    std::string in, out;
  };
  // An escape is a backslash and exactly three octal digits: \040 is 4 * 8 = 32, a blank. Text
  // that falls short, such as \08 or a final \04, stays as it is. In the last row the first
  // backslash starts no escape and is kept, then the scan goes on and decodes the \040 behind it.
  for (const Case& c : std::vector<Case>{
           {"/media/u/My\\040Disk", "/media/u/My Disk"},
           {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
           {"x\\777", "x\xEF\xBF\xBD"},  // 511 modulo 256 is 0xFF, not UTF-8
           {"x\\08", "x\\08"},
           {"end\\04", "end\\04"},
           {"\\", "\\"},
           {"\\\\040", "\\ "},
       })
    EXPECT_EQ(unescape_mount_field(c.in), c.out) << c.in;
}

TEST(MountTable, LinesToDrives) {
  // Several lines must drop out: proc and tmpfs, the sshfs and NFS mounts, the line with too few
  // fields, and the mount point that is not valid UTF-8. The line after that one shows that a bad
  // line does not end the scan, and the \r before a line end does no harm.
  const std::string table =
      "/dev/sda2 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\r\n"
      "/dev/sdc1 /media/u/My\\040Disk ext4 rw 0 0\n"
      "pool/data /tank zfs rw 0 0\n"
      "sshfs#h: /mnt/net fuse.sshfs rw 0 0\n"
      "server:/x /mnt/nfs nfs4 rw 0 0\n"
      "short line\n"
      "/dev/sdd1 /mnt/latin\xE9 ext4 rw 0 0\n"
      "/dev/sde1 /mnt/after ext4 rw 0 0\n";
  std::vector<LsblkRow> rows{
      {"/dev/sdb1", "STICK", "vfat", "/media/u/My Disk", "part", "sdb", true, false}};
  const auto drives = drives_from(table, rows);
  // The root entry carries no device although the table names /dev/sda2. Two lines share one mount
  // point, and the first, /dev/sdb1, is kept. The name comes from the last part of the mount
  // point, not from the label STICK; the row contributes the removable flag.
  const std::vector<Drive> want{
      mounted("/", std::nullopt, "/"), mounted("My Disk", "/dev/sdb1", "/media/u/My Disk", true),
      mounted("tank", std::nullopt, "/tank"), mounted("after", "/dev/sde1", "/mnt/after")};
  EXPECT_EQ(drives, want);
  // An unreadable table leaves only the root entry.
  EXPECT_EQ(drives_from(std::nullopt, {}), std::vector<Drive>{mounted("/", std::nullopt, "/")});
}

TEST(Lsblk, PairsAndEscapes) {
  const std::string text =
      "\n  \n"
      "PATH=\"/dev/sdb1\" LABEL=\"My\\x20Stick\" FSTYPE=\"vfat\" MOUNTPOINT=\"\" RM=\"1\" "
      "HOTPLUG=\"0\" TYPE=\"part\" PKNAME=\"sdb\"\n"
      "PATH=\"/dev/sdc\" LABEL=\"end\\x2\" RM=\"true\" HOTPLUG=\"1\" TYPE=\"disk\"\n"
      "PATH=\"/dev/sdd\" LABEL=\"\\x4G\" LABEL=\"second\\xff\" BOGUS=\"1\" TYPE=\"disk\n"
      "no pairs here\n";
  const auto rows = parse_lsblk_rows(text);
  // Six lines give four rows: the two blank lines are skipped, but a line without any pair still
  // yields an empty row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (LsblkRow{"/dev/sdb1", "My Stick", "vfat", "", "part", "sdb", true, false}));
  // An incomplete escape such as \x2 at the end of a value is kept as text. RM="true" does not set
  // the flag; the value 1 does.
  EXPECT_EQ(rows[1], (LsblkRow{"/dev/sdc", "end\\x2", "", "", "disk", "", false, true}));
  // The later LABEL wins; the unterminated TYPE value is dropped.
  EXPECT_EQ(rows[2], (LsblkRow{"/dev/sdd", "second\xEF\xBF\xBD", "", "", "", "", false, false}));
  EXPECT_EQ(rows[3], LsblkRow{});
  EXPECT_EQ(parse_lsblk_rows("PATH=\"a\\x4Gb\"")[0].path, "a\\x4Gb");
}

TEST(Lsblk, MountableRowsAndOrder) {
  // These rows are removable, unmounted partitions, so the file system type decides whether they
  // are offered.
  auto part = [](std::string path, std::string fstype, std::string label = "") {
    return LsblkRow{
        std::move(path), std::move(label), std::move(fstype), "", "part", "sdx", true, false};
  };
  // Offered for mounting are removable or hotplug partitions with an ordinary file system, and a
  // whole disk that carries one itself. Swap, encrypted and LVM members, empty types, optical
  // media, fixed partitions and rows that already have a mount point are left out.
  std::vector<LsblkRow> rows{
      part("/dev/sdc1", "vfat", "CAM"),
      part("/dev/sdb2", "ext4"),
      part("/dev/sdb10", "exfat"),
      part("/dev/sdf1", "crypto_LUKS"),
      part("/dev/sdf2", "swap"),
      part("/dev/sdf3", ""),
      part("/dev/sdf4", "LVM2_member"),
      LsblkRow{"/dev/sdg", "", "", "", "disk", "", true, false},           // no file system
      LsblkRow{"/dev/sdh", "WHOLE", "vfat", "", "disk", "", false, true},  // no partition table
      LsblkRow{"/dev/sda1", "", "ext4", "", "part", "sda", false, false},  // fixed
      LsblkRow{"/dev/sr0", "", "iso9660", "", "rom", "", true, false},
      LsblkRow{"/dev/sdi1", "", "vfat", "[SWAP]", "part", "sdi", true, false},
      part("/dev/sdj1", "vfat"),  // mounted by the table
  };
  const std::string table = "/dev/sdj1 /media/j vfat rw 0 0\n";
  const auto drives = drives_from(table, rows);
  std::vector<std::string> names;
  for (const auto& d : drives)
    if (!d.mount_point) {
      EXPECT_TRUE(d.removable);
      names.push_back(d.name + "=" + *d.device);
    }
  // The order follows the device path as text, so sdb10 comes before sdb2 and the label CAM does
  // not move its entry forward. A partition without a label is named after its device file.
  EXPECT_EQ(names, (std::vector<std::string>{"sdb10=/dev/sdb10", "sdb2=/dev/sdb2", "CAM=/dev/sdc1",
                                             "WHOLE=/dev/sdh"}));
}

TEST(DriveActions, EjectSteps) {
  auto step = [](const char* a, const char* d) { return udisksctl_command(a, d); };
  std::vector<LsblkRow> rows{
      {"/dev/sdb", "", "", "", "disk", "", true, false},
      {"/dev/sdb1", "", "vfat", "/media/a", "part", "sdb", true, false},
      {"/dev/sdb2", "", "ext4", "/media/b", "part", "sdb", true, false},
      {"/dev/sdb3", "", "swap", "[SWAP]", "part", "sdb", true, false},
      {"/dev/sdc", "", "vfat", "/media/c", "disk", "", true, false},
      {"/dev/sdd", "", "", "", "disk", "", true, false},
      {"/dev/sdd1", "", "vfat", "", "part", "sdd", true, false},
  };
  // Ejecting one partition affects the whole disk, so sdb2 is unmounted as well before the
  // power-off. The swap partition gets no step, since its mount point reads [SWAP] and is not a
  // path. The parent disk comes from PKNAME: sdb gives /dev/sdb.
  EXPECT_EQ(eject_steps("/dev/sdb1", rows),
            (std::vector<UdisksStep>{step("unmount", "/dev/sdb1"), step("unmount", "/dev/sdb2"),
                                     step("power-off", "/dev/sdb")}));
  // A disk that carries the file system itself has no parent name, so both steps go to the same
  // device.
  EXPECT_EQ(eject_steps("/dev/sdc", rows),
            (std::vector<UdisksStep>{step("unmount", "/dev/sdc"), step("power-off", "/dev/sdc")}));
  // The requested device gets an unmount step even though its row shows no mount point.
  EXPECT_EQ(eject_steps("/dev/sdd1", rows),
            (std::vector<UdisksStep>{step("unmount", "/dev/sdd1"), step("power-off", "/dev/sdd")}));
  // Without lsblk rows the device itself is unmounted and powered off.
  EXPECT_EQ(
      eject_steps("/dev/sde1", {}),
      (std::vector<UdisksStep>{step("unmount", "/dev/sde1"), step("power-off", "/dev/sde1")}));
  EXPECT_EQ(udisksctl_command("mount", "/dev/x").program, "udisksctl");
}

TEST(DriveActions, MountedLines) {
  struct Case {
    const char* out;
    std::optional<std::string> at;
  };
  // The first line that starts with "Mounted", after trimming, decides the result: when it names
  // no folder, a better line after it is not used. The folder must be an absolute path, may
  // contain blanks, and loses one final period.
  for (const Case& c : std::vector<Case>{
           {"Mounted /dev/sdb1 at /run/media/u/STICK\n", "/run/media/u/STICK"},
           {"Mounted /dev/sdb1 at /run/media/u/STICK.\n", "/run/media/u/STICK"},
           {"noise\n   Mounted /dev/sdb1 at /media/My Disk  \n", "/media/My Disk"},
           {"Mounted /dev/sdb1\nMounted /dev/sdb1 at /media/x\n", std::nullopt},
           {"Mounted /dev/sdb1 at somewhere\n", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(mount_point_from_output(c.out), c.at) << c.out;
}

TEST(DriveActions, FailureTexts) {
  // A wait status holds the exit code in bits 8 to 15, so 1 << 8 = 256 means that the program
  // exited with 1.
  const int exit1 = 1 << 8;
  EXPECT_EQ(step_failure_text("", "", exit1), "(exit status: 1)");
  EXPECT_EQ(step_failure_text("  out \n", "", exit1), "out\n(exit status: 1)");
  // Both outputs are trimmed and placed on separate lines, standard output first; an empty one
  // adds no blank line.
  EXPECT_EQ(step_failure_text(" out ", "\nerr\n", exit1), "out\nerr\n(exit status: 1)");
}

// Stand-in programs first on PATH answer the same command lines and record them.
class StandInTools : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directory(bin_);
    log_ = dir_.path() / "calls.log";
    env_.set("PATH", bin_.string() + ":" + std::getenv("PATH"));
    env_.set("CALLS", log_.string());
  }
  // The output goes into a file that the script prints with cat, so the quotes in it need no shell
  // quoting. Calling this again replaces the earlier answer.
  void lsblk(const std::vector<LsblkRow>& rows) {
    std::string body;
    for (const auto& r : rows)
      body += lsblk_line(r);
    write_file(dir_.path() / "lsblk.out", body);
    write_file(bin_ / "lsblk",
               "#!/bin/sh\necho \"lsblk $*\" >> \"$CALLS\"\ncat '" +
                   (dir_.path() / "lsblk.out").string() + "'\n",
               true);
  }
  // The call is recorded before the body runs, so a command that fails still appears in the log.
  void udisksctl(const std::string& body) {
    write_file(bin_ / "udisksctl", "#!/bin/sh\necho \"udisksctl $*\" >> \"$CALLS\"\n" + body, true);
  }
  std::string calls() const { return file_text(log_); }

  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path bin_, log_;
};

TEST_F(StandInTools, ListShowsRemovableRows) {
  lsblk({{"/dev/sdb1", "STICK", "vfat", "/media/u/STICK", "part", "sdb", true, false},
         {"/dev/sdb2", "", "ext4", "", "part", "sdb", true, false}});
  write_file(dir_.path() / "mounts", "/dev/sdb1 /media/u/STICK vfat rw 0 0\n");
  const auto drives = list_drives((dir_.path() / "mounts").string());
  // sdb2 is known from lsblk alone, so it has no mount point. sdb1 appears in both sources but is
  // listed once.
  EXPECT_EQ(drives, (std::vector<Drive>{mounted("/", std::nullopt, "/"),
                                        mounted("STICK", "/dev/sdb1", "/media/u/STICK", true),
                                        Drive{"sdb2", "/dev/sdb2", std::nullopt, true}}));
  // The columns asked for match the keys that lsblk_line writes, so a change to the list has to be
  // made in both places.
  EXPECT_EQ(calls(), "lsblk -P -n -o PATH,LABEL,FSTYPE,MOUNTPOINT,RM,HOTPLUG,TYPE,PKNAME\n");
}

TEST_F(StandInTools, MissingOrFailingLsblkLeavesTheMounts) {
  write_file(dir_.path() / "mounts", "/dev/sdb1 /media/u/STICK vfat rw 0 0\n");
  write_file(bin_ / "lsblk", "#!/bin/sh\necho broken >&2\nexit 2\n", true);
  // When lsblk fails, the stick is still listed from the mount table, but its removable flag falls
  // back to false.
  EXPECT_EQ(list_drives((dir_.path() / "mounts").string()),
            (std::vector<Drive>{mounted("/", std::nullopt, "/"),
                                mounted("STICK", "/dev/sdb1", "/media/u/STICK")}));
  // The failure shows up at this level; list_drives goes on without the rows.
  EXPECT_FALSE(run_lsblk());
}

TEST_F(StandInTools, EjectRunsEveryStepInOrder) {
  lsblk({{"/dev/sdb1", "", "vfat", "/media/a", "part", "sdb", true, false},
         {"/dev/sdb2", "", "ext4", "/media/b", "part", "sdb", true, false}});
  udisksctl("exit 0\n");
  // Eject has no folder to report, so its success carries an empty optional.
  EXPECT_EQ(drive_action("/dev/sdb1", DriveAction::Eject), DriveOutcome{std::nullopt});
  // lsblk runs first because the steps are worked out from its rows.
  EXPECT_EQ(calls(),
            "lsblk -P -n -o PATH,LABEL,FSTYPE,MOUNTPOINT,RM,HOTPLUG,TYPE,PKNAME\n"
            "udisksctl unmount -b /dev/sdb1\n"
            "udisksctl unmount -b /dev/sdb2\n"
            "udisksctl power-off -b /dev/sdb\n");
}

TEST_F(StandInTools, FailedUnmountStopsTheEject) {
  lsblk({{"/dev/sdd1", "", "vfat", "", "part", "sdd", true, false}});
  udisksctl("echo 'Error unmounting /dev/sdd1: Not mounted' >&2\nexit 1\n");
  const auto outcome = drive_action("/dev/sdd1", DriveAction::Eject);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Error unmounting /dev/sdd1: Not mounted\n(exit status: 1)");
  // The power-off must not follow a failed unmount, as the file system may still be in use.
  EXPECT_EQ(calls().find("power-off"), std::string::npos);
}

TEST_F(StandInTools, MountReportsTheFolder) {
  // The script exits with 9 if its input is a terminal and with 8 if it can read a line, so the
  // mount succeeds only when the child gets empty input. $3 is the device, as the arguments are
  // mount, -b and the path.
  udisksctl("[ -t 0 ] && exit 9\nread line && exit 8\necho \"Mounted $3 at /media/u/STICK.\"\n");
  EXPECT_EQ(drive_action("/dev/sdb1", DriveAction::Mount),
            DriveOutcome{std::string("/media/u/STICK")});
  EXPECT_EQ(calls(), "udisksctl mount -b /dev/sdb1\n");
  // Exit status 0 with unfamiliar output still counts as a mount, just without a known folder.
  udisksctl("echo 'Mounted somewhere'\n");
  EXPECT_EQ(drive_action("/dev/sdb1", DriveAction::Mount), DriveOutcome{std::nullopt});
  std::filesystem::remove(bin_ / "udisksctl");
  ScopedEnv only_ours;
  only_ours.set("PATH", bin_.string());
  const auto missing = drive_action("/dev/sdb1", DriveAction::Mount);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to run udisksctl: No such file or directory (os error 2)");
}

// A real ext4 file system on a loop device, mounted at a folder with a blank in its name.
TEST(RealSystem, LoopDeviceListedFromTheMountTableAndLsblk) {
  // Missing rights or tools skip this test instead of failing it, so it can stay in an ordinary
  // run.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device and mount it";
  TempDir dir;
  const auto image = dir.path() / "disk.img";
  {
    std::ofstream(image).close();
    // Growing the empty file gives an image of 16 << 20 = 16,777,216 bytes, or 16 MiB, without
    // writing the data out.
    std::filesystem::resize_file(image, 16 << 20);
  }
  auto mkfs = plimbar::util::run_child("mkfs.ext4", {"-q", "-L", "PLIMBARLOOP", image.string()});
  if (!mkfs || !mkfs->success()) GTEST_SKIP() << "mkfs.ext4 is not available";
  auto attach = plimbar::util::run_child("losetup", {"-f", "--show", image.string()});
  if (!attach || !attach->success())
    GTEST_SKIP() << "no loop device here: " << (attach ? attach->err : attach.error());
  std::string loop = attach->out;
  // losetup --show prints the device it picked followed by a newline, which would otherwise become
  // part of the path given to mount.
  while (!loop.empty() && loop.back() == '\n')
    loop.pop_back();
  const auto target = dir.path() / "My Disk";
  std::filesystem::create_directory(target);
  const int rc = ::mount(loop.c_str(), target.c_str(), "ext4", 0, nullptr);
  if (rc != 0) {
    (void)plimbar::util::run_child("losetup", {"-d", loop});
    GTEST_SKIP() << "mount failed: " << plimbar::os_error_with_code(errno);
  }
  // The list is taken while the disk is mounted. Unmounting and detaching come before any
  // assertion, so a failed check does not leave the mount or the loop device behind.
  const auto drives = list_drives();
  ::umount(target.c_str());
  (void)plimbar::util::run_child("losetup", {"-d", loop});
  auto it = std::find_if(drives.begin(), drives.end(),
                         [&](const Drive& d) { return d.mount_point == target.string(); });
  ASSERT_NE(it, drives.end());
  // The blank has passed through the kernel's table as \040 and back. The name comes from the
  // folder and not from the label PLIMBARLOOP.
  EXPECT_EQ(it->name, "My Disk");
  EXPECT_EQ(it->device, loop);
  EXPECT_FALSE(it->removable);  // loop devices report RM 0
  EXPECT_EQ(drives.front(), mounted("/", std::nullopt, "/"));
}
