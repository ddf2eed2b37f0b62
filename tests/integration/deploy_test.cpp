// What an operator runs: the tree `cmake --install` makes (its server started against the dev
// user service), the Debian package built from the same rules, and `halyx check-config`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "support/dev_user_service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace halyx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What every install must hold, relative to its prefix (the package's is /usr, its
// configuration then in /etc).
const char* const kInstalled[] = {"bin/halyx", "lib/systemd/system/halyx.service", "share/doc/halyx/README.md"};
const char* const kConfiguration[] = {"halyx/halyx.yaml", "halyx/channels/default.yaml", "halyx/channels/team.yaml"};

TEST(Deploy, InstalledServerServesHealthAndThePage) {
  TempDir prefix;
  Process install(HALYX_CMAKE, {"--install", HALYX_BUILD_DIR, "--prefix", prefix.path().string()}, prefix.path());
  ASSERT_EQ(install.wait(120s), 0) << install.out() << install.err();
  for (const char* f : kInstalled) EXPECT_TRUE(fs::is_regular_file(prefix.path() / f)) << f;
  for (const char* f : kConfiguration) EXPECT_TRUE(fs::is_regular_file(prefix.path() / "etc" / f)) << f;
  EXPECT_TRUE((fs::status(prefix.path() / "bin/halyx").permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The unit runs the installed server as its own user, confined to its data and log directories.
  std::string unit = readFile(prefix.path() / "lib/systemd/system/halyx.service");
  for (const char* line : {"User=halyx\n", "ExecStart=/usr/bin/halyx -c /etc/halyx/halyx.yaml serve\n",
                           "WorkingDirectory=/var/lib/halyx\n", "ProtectSystem=strict\n", "NoNewPrivileges=yes\n",
                           "ReadWritePaths=/var/lib/halyx /var/log/halyx\n", "PrivateTmp=yes\n", "ProtectHome=yes\n"})
    EXPECT_THAT(unit, HasSubstr(line));
  // systemd's own rating of the unit's exposure (0 to 10, at most 2.0 here: "OK"); it reads the
  // unit as systemd would and fails on one it cannot parse.
  Process rating("/usr/bin/systemd-analyze", {"security", "--offline=yes", "--root=" + prefix.path().string(),
                                              "--threshold=20", "halyx.service"},
                 prefix.path());
  EXPECT_EQ(rating.wait(60s), 0) << rating.out() << rating.err();
  EXPECT_THAT(rating.out(), HasSubstr("Overall exposure level for halyx.service: 1."));

  // The sample configuration logs where the unit lets it write, and names the installed channels.
  std::string sample = readFile(prefix.path() / "etc/halyx/halyx.yaml");
  EXPECT_THAT(sample, HasSubstr("path: /var/log/halyx\n"));
  EXPECT_THAT(sample, HasSubstr("channel_config_dir: channels\n"));
  // As installed it checks clean: its channel files are there, and its log directory can be
  // made (by root, as the unit's directories are; anyone else is told so).
  Process checkSample((prefix.path() / "bin/halyx").string(),
                      {"check-config", "-c", (prefix.path() / "etc/halyx/halyx.yaml").string()}, prefix.path());
  EXPECT_EQ(checkSample.wait(), geteuid() == 0 ? 0 : 1) << checkSample.out();
  if (geteuid() == 0) EXPECT_EQ(checkSample.out(), "ok\n");
  else EXPECT_THAT(checkSample.out(), HasSubstr(":6: logging path /var/log/halyx: /var/log is not writable\n"));

  // The installed server, with the sample configuration's channel files, in a working directory
  // of its own as the unit gives it.
  TempDir run;
  DevUserService ums;
  ASSERT_TRUE(ums.start(HALYX_DEV_UMS_BINARY, run.path(), {"--login", "ann", "--password", "pw"})) << ums.failure();
  int port = freePort();
  run.write("halyx.yaml", "port: " + std::to_string(port) + "\nums: http://127.0.0.1:" + std::to_string(ums.port()) +
                              "\nchannel_config_dir: " + (prefix.path() / "etc/halyx/channels").string() + "\n");
  Process check((prefix.path() / "bin/halyx").string(), {"check-config", "-c", "halyx.yaml"}, run.path());
  ASSERT_EQ(check.wait(), 0) << check.out();
  EXPECT_EQ(check.out(), "ok\n");

  Process server((prefix.path() / "bin/halyx").string(), {"-c", "halyx.yaml", "serve"}, run.path());
  ASSERT_TRUE(waitForPort(port)) << server.err();
  EXPECT_THAT(server.out(), HasSubstr("Channel config directory: " + (prefix.path() / "etc/halyx/channels").string()));
  HttpReply health = fetch(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  HttpReply login = fetch(port, "GET", "/login.html");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.header("content-type"), "text/html; charset=utf-8");
  std::string token = ums.signIn("ann", "pw");
  ASSERT_FALSE(token.empty());
  HttpReply page = fetch(port, "GET", "/", {"Cookie: t=" + token});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("data-username=\""));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_TRUE(fs::exists(run.path() / "data/halyx.db"));
}

TEST(Deploy, DebianPackageHoldsWhatTheInstallRulesPutInPlace) {
  TempDir out;
  Process cpack(HALYX_CPACK, {"--config", std::string(HALYX_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB", "-B", out.path().string()},
                out.path());
  ASSERT_EQ(cpack.wait(600s), 0) << cpack.out() << cpack.err();
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << cpack.out();

  Process contents("/usr/bin/dpkg-deb", {"-c", deb.string()}, out.path());
  ASSERT_EQ(contents.wait(120s), 0) << contents.err();
  for (const char* f : kInstalled) EXPECT_THAT(contents.out(), HasSubstr(std::string(" ./usr/") + f + "\n"));
  for (const char* f : kConfiguration) EXPECT_THAT(contents.out(), HasSubstr(std::string(" ./etc/") + f + "\n"));
  EXPECT_THAT(contents.out(), HasSubstr("-rwxr-xr-x root/root"));
  EXPECT_THAT(contents.out(), ::testing::Not(HasSubstr("/usr/local/")));

  Process info("/usr/bin/dpkg-deb", {"-I", deb.string()}, out.path());
  ASSERT_EQ(info.wait(120s), 0) << info.err();
  for (const char* field : {" Package: halyx\n", " Version: 62.37fab80\n", " Architecture: amd64\n", " Section: net\n"})
    EXPECT_THAT(info.out(), HasSubstr(field));
  // Its libraries come from the binary's own needs; adduser makes the service's user.
  for (const char* dep : {"adduser", "libyaml-cpp", "libsqlite3-0", "libnats", "libboost-json"})
    EXPECT_THAT(info.out(), HasSubstr(dep));
  for (const char* script : {" postinst ", " prerm ", " postrm ", " conffiles "}) EXPECT_THAT(info.out(), HasSubstr(script));

  // An upgrade keeps the operator's configuration; the package makes the user the unit runs as.
  Process conffiles("/bin/sh", {"-c", "/usr/bin/dpkg-deb --ctrl-tarfile '" + deb.string() + "' | tar -xO ./conffiles ./postinst"},
                    out.path());
  ASSERT_EQ(conffiles.wait(120s), 0) << conffiles.err();
  for (const char* f : kConfiguration) EXPECT_THAT(conffiles.out(), HasSubstr(std::string("/etc/") + f + "\n"));
  EXPECT_THAT(conffiles.out(), HasSubstr("adduser --system --group --home /var/lib/halyx"));
}

// The command's contract: "ok" and 0 for the repository's own configuration, each problem with
// its file and line and 1 otherwise, and no logs or database made either way.
TEST(CheckConfigCommand, ShippedConfigurationIsOkAndProblemsExitOne) {
  TempDir dir;
  Process shipped(HALYX_BINARY, {"check-config", "-c", std::string(HALYX_SOURCE_DIR) + "/halyx.yaml"}, dir.path());
  ASSERT_EQ(shipped.wait(), 0) << shipped.out();
  EXPECT_EQ(shipped.out(), "ok\n");

  dir.write("broken.yaml", "port: 0\nnmae: x\n");
  Process broken(HALYX_BINARY, {"check-config", "-c", "broken.yaml"}, dir.path());
  ASSERT_EQ(broken.wait(), 1);
  EXPECT_EQ(broken.out(), "broken.yaml:1: cannot decode \"0\" into port (a port from 1 to 65535)\n"
                          "broken.yaml:2: unknown key \"nmae\" in the configuration\n"
                          "broken.yaml: channel_config_dir " +
                              (dir.path() / "cfg/channels").string() + ": no such directory\n");
  EXPECT_EQ(broken.err(), "ERROR: 3 problems in broken.yaml\n");
  Process missing(HALYX_BINARY, {"-c", "none.yaml", "check-config"}, dir.path());
  ASSERT_EQ(missing.wait(), 1);
  EXPECT_THAT(missing.out(), HasSubstr("none.yaml: cannot read the configuration: "));
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

}  // namespace
}  // namespace halyx::testing
