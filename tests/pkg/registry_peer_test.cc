// The registry subcommands against a real npm-compatible registry on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/config.h"
#include "pkg/download.h"
#include "pkg/index.h"
#include "pkg/install.h"
#include "pkg/publish.h"
#include "pkg/registry.h"
#include "pkg_harness.h"
#include "registry_peer.h"
#include "registry_server.h"

namespace tarn::pkg::testing {
namespace {

// Returns the permission bits of a path, including the setuid, setgid and sticky bits. It gives 0
// when stat fails, so a missing file fails the mode comparison instead of reading uninitialized
// data.
mode_t mode_bits(const stdfs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A registry of its own, a tool home and a folder per package to publish; TARNPATH names
// the home, and the library calls run in the folder the test moves to.
class RegistryPeerTest : public ::testing::Test {
 protected:
  // Each test gets its own registry under the scratch root and a user "ann". Her token, the
  // registry URL and the user name go into the "@default/" scope, so library calls publish and
  // fetch as ann without a login. TARNPATH is set first so the fields written below land in this
  // test's home.
  void SetUp() override {
    home_ = root_ / "home";
    ::setenv("TARNPATH", home_.c_str(), 1);
    // Saved because enter_package and several tests change the working directory; TearDown puts it
    // back.
    previous_ = stdfs::current_path();
    // tls() is virtual, so TlsRegistryPeerTest gets a TLS peer from this same SetUp.
    peer_ = RegistryPeer::start(root_ / "registry", tls());
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    ASSERT_NE(peer_, nullptr);
    token_ = peer_->add_user("ann", "secret-1");
    ASSERT_TRUE(set_registry_field("registry", peer_->url(), "@default/"));
    ASSERT_TRUE(set_registry_field("token", token_, "@default/"));
    ASSERT_TRUE(set_registry_field("user", "ann", "@default/"));
  }
  // Restores the directory before the scratch folder is removed, then destroys the peer to stop
  // the registry.
  void TearDown() override {
    stdfs::current_path(previous_);
    peer_.reset();
  }
  // Overridden to true by TlsRegistryPeerTest.
  virtual bool tls() const { return false; }

  // Writes a package folder and moves into it.
  stdfs::path enter_package(const std::string& name, const std::string& version,
                            const std::map<std::string, std::string>& dependencies = {}) {
    // The folder name joins name and version, e.g. "util-1.0.0". A scoped name such as
    // "@acme/util" gives the nested path "@acme/util-1.2.0", because the slash becomes a path
    // separator.
    stdfs::path folder = root_ / "packages" / (name + "-" + version);
    // Later checks read these fields back: author "Ann" appears as versions[v]["author"]["name"],
    // and the description "about <name>" appears in the search output.
    nlohmann::json manifest = {{"name", name},       {"version", version},        {"description", "about " + name},
                               {"author", "Ann"},    {"type", "ormel"},           {"dependencies", dependencies}};
    write_whole(folder / "tarn.json", manifest.dump(2) + "\n");
    // The source holds the version, e.g. "answer: 2.0.0\n", so installed copies of different
    // versions can be told apart.
    write_whole(folder / "src" / "main.orm", "answer: " + version + "\n");
    write_whole(folder / "README.md", "# " + name + "\n");
    // The library calls work on the current folder, so moving in is what makes publish(Publish{})
    // pack this package.
    stdfs::current_path(folder);
    return folder;
  }

  // ASSERT inside a void helper only returns from the helper, so the calling test goes on after a
  // failed publish. The working directory is left in the package folder, where publish writes the
  // archive.
  void publish_package(const std::string& name, const std::string& version,
                       const std::map<std::string, std::string>& dependencies = {}) {
    enter_package(name, version, dependencies);
    auto published = publish(Publish{});
    ASSERT_TRUE(published) << published.error().message;
  }

  // A project with an empty dependency list; install records the packages it adds here.
  stdfs::path enter_project() {
    stdfs::path folder = root_ / "project";
    write_whole(folder / "tarn.json", R"({"name":"app","version":"0.1.0","dependencies":{}})" "\n");
    stdfs::current_path(folder);
    return folder;
  }

  // scratch_ is declared before root_, so it is constructed first and root_ can copy its path.
  ScratchDir scratch_{"tarn-peer"};
  stdfs::path root_ = scratch_.path();
  stdfs::path home_, previous_;
  std::unique_ptr<RegistryPeer> peer_;
  std::string token_;
};

// Drives the real binary on a terminal so the Username and Password prompts can be answered, with
// root_ as the working directory.
TEST_F(RegistryPeerTest, LoginThroughTheTerminal) {
  stdfs::path cwd = root_;
  std::map<std::string, std::string> env = {{"TARNPATH", home_.string()}};
  auto login_as = [&](const std::string& user, const std::string& password,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TARN_BIN, "pkg", "login"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Each answer is typed when its prompt text appears on the screen.
    return run_on_terminal(argv, cwd, env, {{"Username: ", user}, {"Password: ", password}});
  };
  // Parses the config afresh on each call, so every step sees what the latest login wrote.
  auto stored = [&] { return nlohmann::json::parse(read_whole(home_ / "_config" / "tarnrc.json")); };

  // A new user on a scope given without its "/", against a registry URL without one.
  std::string bare_url = peer_->url().substr(0, peer_->url().size() - 1);
  // The stored entry is checked below under "@team/" with the full URL, which shows that both the
  // bare scope and the slash-less URL are completed.
  auto created = login_as("bob", "bob-secret", {"--scope", "team", "--registry", bare_url});
  EXPECT_EQ(created.exit_code, 0) << created.screen;
  EXPECT_NE(created.screen.find("you are authenticated as 'bob'"), std::string::npos) << created.screen;
  EXPECT_EQ(created.screen.find("bob-secret"), std::string::npos) << "the password was echoed";
  // The key "@team/" is a separate entry, so the "@default/" fields from SetUp stay as they were.
  nlohmann::json team = stored()["@team/"];
  EXPECT_EQ(team["registry"], peer_->url());
  EXPECT_EQ(team["user"], "bob");
  std::string bob_token = team["token"].get<std::string>();
  EXPECT_FALSE(bob_token.empty());
  struct stat info;
  // The config holds tokens, so after masking to the permission bits it must be 0600, owner read
  // and write only.
  ASSERT_EQ(::stat((home_ / "_config" / "tarnrc.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // Asks the registry whose token this is, which proves it is a working token for bob and not just
  // a non-empty string.
  auto whoami = peer_->package_document("-/whoami", bob_token);
  ASSERT_TRUE(whoami);
  EXPECT_EQ((*whoami)["username"], "bob");

  // An existing user logs in again.
  auto again = login_as("bob", "bob-secret", {"--scope", "@team/"});
  EXPECT_EQ(again.exit_code, 0) << again.screen;
  EXPECT_NE(again.screen.find("you are authenticated as 'bob'"), std::string::npos) << again.screen;
  EXPECT_FALSE(stored()["@team/"]["token"].get<std::string>().empty());

  // A wrong password is reported and nothing is stored.
  std::string before = read_whole(home_ / "_config" / "tarnrc.json");
  auto wrong = login_as("bob", "not-it", {"--scope", "@team/"});
  // A failed login exits 1 with its own message and not the generic "pkg error" prefix, and that
  // message includes the HTTP status.
  EXPECT_EQ(wrong.exit_code, 1) << wrong.screen;
  EXPECT_EQ(wrong.screen.find("pkg error"), std::string::npos) << wrong.screen;
  EXPECT_NE(wrong.screen.find("failed to authenticate as 'bob': http status: 401"), std::string::npos) << wrong.screen;
  // Compared byte for byte with the snapshot taken before the attempt.
  EXPECT_EQ(read_whole(home_ / "_config" / "tarnrc.json"), before);

  // A bad scope is refused after both prompts.
  auto bad = login_as("bob", "bob-secret", {"--scope", "Bad"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.screen.find("only allows lower cases(a-z) and hyphen(-) as the scope name"), std::string::npos)
      << bad.screen;
}

// A registry that answers a login without a token: the old token must not stay behind for
// the new registry and user. The user name is sent percent-encoded.
TEST_F(RegistryPeerTest, LoginWithoutTokenClearsTheStoredOne) {
  // Every request gets 201 with a body that has no token field, while "@default/" still holds
  // ann's token from SetUp.
  RecordingServer other([](const RecordedRequest&) { return Reply{201, R"({"ok":"yes"})"}; });
  std::map<std::string, std::string> env = {{"TARNPATH", home_.string()}};
  // Without --scope the login writes "@default/", over the entry SetUp stored.
  auto run = run_on_terminal({TARN_BIN, "pkg", "login", "--registry", other.url()}, root_, env,
                             {{"Username: ", "carl smith"}, {"Password: ", "pw:1"}});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  // A missing token gives a warning, but the exit code stays 0.
  EXPECT_NE(run.screen.find("WARN"), std::string::npos) << run.screen;
  nlohmann::json entry = nlohmann::json::parse(read_whole(home_ / "_config" / "tarnrc.json"))["@default/"];
  // The token is emptied rather than left as ann's token for a different registry and user.
  EXPECT_EQ(entry["token"], "");
  EXPECT_EQ(entry["user"], "carl smith");
  EXPECT_EQ(entry["registry"], other.url());

  auto requests = other.requests();
  // The login sends exactly one PUT and makes no follow-up request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The space in the user name is sent as %20 in the path, while the JSON body keeps it as typed.
  EXPECT_EQ(requests[0].target, "/-/user/org.couchdb.user:carl%20smith");
  // Basic credentials are "user:password". The colon inside "pw:1" goes through as is, since Basic
  // auth splits only at the first colon.
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + base64_encode("carl smith:pw:1"));
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"name":"carl smith","password":"pw:1"})");
}

// Publishes an unscoped and a scoped package with the same last name, then searches for that name.
TEST_F(RegistryPeerTest, PublishAndSearch) {
  publish_package("util", "1.0.0");
  publish_package("@acme/util", "1.2.0");
  // After the second publish the working directory is the @acme/util folder, and the archive name
  // there drops the scope: "util-1.2.0.tgz".
  EXPECT_TRUE(stdfs::exists(stdfs::current_path() / "util-1.2.0.tgz"));

  auto plain = peer_->package_document("util");
  ASSERT_TRUE(plain) << plain.error().message;
  // "latest" for util stays 1.0.0, because "@acme/util" is a distinct package and its 1.2.0 does
  // not count.
  EXPECT_EQ((*plain)["dist-tags"]["latest"], "1.0.0");
  EXPECT_EQ((*plain)["versions"]["1.0.0"]["author"]["name"], "Ann");
  EXPECT_EQ((*plain)["readme"], "# util\n");
  auto scoped = peer_->package_document("@acme/util");
  ASSERT_TRUE(scoped) << scoped.error().message;
  EXPECT_EQ((*scoped)["versions"]["1.2.0"]["name"], "@acme/util");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(search(Search{"util", "@default/"}));
  std::string log = strip_timestamps(::testing::internal::GetCapturedStderr());
  // Name and description cells are padded with spaces so the "|" separators line up in every row.
  EXPECT_NE(log.find("INFO  NAME                 | DESCRIPTION"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  util                 | about util           | "), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  @acme/util           | about @acme/util     | "), std::string::npos) << log;
  // 1.2.0 belongs only to @acme/util, so this match shows its row carries a version cell.
  EXPECT_NE(log.find("| 1.2.0      |"), std::string::npos) << log;
}

TEST_F(RegistryPeerTest, DownloadMatchesThePublishedArchive) {
  publish_package("util", "1.0.0");
  // The archive publish left in the package folder, kept to compare with what download fetches.
  std::string packed = read_whole(stdfs::current_path() / "util-1.0.0.tgz");
  stdfs::path target = root_ / "fetch";
  stdfs::create_directories(target);
  stdfs::current_path(target);

  // A fixed umask of 022 makes the expected 0644 independent of the runner's umask, and the old
  // mask is restored right after.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(download(Download{"util@1.0.0"}));
  ::umask(mask);
  std::string fetched = read_whole(target / "util-1.0.0.tgz");
  EXPECT_EQ(fetched, packed);
  // The cached archive and its copy are ordinary files, not private temporary ones.
  EXPECT_EQ(mode_bits(home_ / "_cache" / "util" / "util-1.0.0.tgz"), 0644);
  EXPECT_EQ(mode_bits(target / "util-1.0.0.tgz"), 0644);
  // Only 1.0.0 is published, so the unversioned lookup gives the same version that was downloaded.
  auto document = fetch_version_document("util");
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["dist"]["shasum"], sha1_hex(fetched));
  EXPECT_TRUE(stdfs::exists(home_ / "_cache" / "util" / "util-1.0.0.tgz"));

  // A version that was never published fails with this exact message.
  auto missing = download(Download{"util@9.9.9"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "'util@9.9.9' not found");
}

TEST_F(RegistryPeerTest, InstallIntoProjectWithDependencyThenFromCache) {
  publish_package("base", "2.0.0");
  // @acme/tool depends on base 2.0.0, so installing it must fetch and install base first.
  publish_package("@acme/tool", "1.0.0", {{"base", "2.0.0"}});
  stdfs::path project = enter_project();

  ::testing::internal::CaptureStderr();
  const mode_t mask = ::umask(022);
  // The second field false keeps this install in the project, unlike the global install in the
  // next test.
  auto installed = install(Install{{"@acme/tool"}, false, false});
  ::umask(mask);
  std::string log = strip_timestamps(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(installed) << installed.error().message << log;
  // In the log, base's "installing dependency" line comes before its "installed" line, which comes
  // before the tool's.
  EXPECT_LT(log.find("installing dependency package 'base@2.0.0'"), log.find("installed base@2.0.0"));
  EXPECT_LT(log.find("installed base@2.0.0"), log.find("installed @acme/tool@1.0.0"));

  nlohmann::json manifest = nlohmann::json::parse(read_whole(project / "tarn.json"));
  // Only the named package is added to the manifest. base shows up in the project index but not in
  // dependencies.
  EXPECT_EQ(manifest["dependencies"], (nlohmann::json{{"@acme/tool", "1.0.0"}}));
  nlohmann::json project_index = nlohmann::json::parse(read_whole(project / "tarn_index.json"));
  EXPECT_EQ(project_index["@acme/tool"]["version"], "1.0.0");
  EXPECT_EQ(project_index["base"]["version"], "2.0.0");
  // The global index in the tool home is keyed "name@version".
  nlohmann::json global_index = nlohmann::json::parse(read_whole(home_ / ".index"));
  EXPECT_TRUE(global_index.contains("@acme/tool@1.0.0"));
  EXPECT_TRUE(global_index.contains("base@2.0.0"));
  EXPECT_EQ(read_whole(home_ / "@acme" / "tool" / "1.0.0" / "src" / "main.orm"), "answer: 1.0.0\n");
  // "latest" is a symlink holding the relative name "2.0.0", so reading through it gives the 2.0.0
  // files.
  EXPECT_EQ(read_whole(home_ / "base" / "latest" / "src" / "main.orm"), "answer: 2.0.0\n");
  EXPECT_EQ(stdfs::read_symlink(home_ / "base" / "latest"), "2.0.0");
  // Version folders are ordinary folders that other readers of the tool home can list.
  EXPECT_EQ(mode_bits(home_ / "base" / "2.0.0"), 0755);
  EXPECT_EQ(mode_bits(home_ / "@acme" / "tool" / "1.0.0"), 0755);

  // Again: nothing to do.
  ::testing::internal::CaptureStderr();
  // The explicit version matches the installed one, so install only reports it and does nothing.
  ASSERT_TRUE(install(Install{{"@acme/tool@1.0.0"}, false, false}));
  log = strip_timestamps(::testing::internal::GetCapturedStderr());
  EXPECT_NE(log.find("INFO  @acme/tool@1.0.0 is already installed in tarn root"), std::string::npos) << log;

  // A fresh project on the same tool home after the installed folders are gone: the
  // archives come from the cache, which is not rewritten.
  stdfs::path cached = home_ / "_cache" / "base" / "base-2.0.0.tgz";
  // The cached archive is stat'ed before base's installed folder and both indexes are removed. The
  // cache itself is kept.
  struct stat before;
  ASSERT_EQ(::stat(cached.c_str(), &before), 0);
  stdfs::remove_all(home_ / "base");
  stdfs::remove(home_ / ".index");
  stdfs::remove(project / "tarn_index.json");
  ASSERT_TRUE(install(Install{{}, false, false}));  // the missing-dependency pass
  struct stat after;
  ASSERT_EQ(::stat(cached.c_str(), &after), 0);
  // The same inode and the same nanosecond part of the modification time show the cached archive
  // was neither replaced nor rewritten.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_whole(home_ / "base" / "2.0.0" / "src" / "main.orm"), "answer: 2.0.0\n");
}

// A global install from a folder without a manifest must neither need one nor create one.
TEST_F(RegistryPeerTest, InstallGloballyNeedsNoManifest) {
  publish_package("base", "2.0.0");
  publish_package("tool", "1.0.0", {{"base", "2.0.0"}});
  stdfs::path empty = root_ / "empty";
  stdfs::create_directories(empty);
  stdfs::current_path(empty);

  ::testing::internal::CaptureStderr();
  // The second field true is the global mode, the same as "-g" on the command line.
  ASSERT_TRUE(install(Install{{"tool"}, true, false}));
  std::string log = strip_timestamps(::testing::internal::GetCapturedStderr());
  // The named package is installed as itself; only what it pulls in is a dependency.
  EXPECT_NE(log.find("INFO  installing package 'tool'"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  installing dependency package 'base@2.0.0'"), std::string::npos) << log;
  nlohmann::json global_index = nlohmann::json::parse(read_whole(home_ / ".index"));
  EXPECT_TRUE(global_index.contains("tool@1.0.0"));
  EXPECT_TRUE(global_index.contains("base@2.0.0"));
  EXPECT_TRUE(stdfs::exists(home_ / "tool" / "1.0.0" / "tarn.json"));
  EXPECT_FALSE(stdfs::exists(empty / "tarn.json"));
  EXPECT_FALSE(stdfs::exists(empty / "tarn_index.json"));

  // Through the binary: the second global install is quiet after its first record.
  auto again = run_program({TARN_BIN, "pkg", "install", "-g", "tool"}, empty, {{"TARNPATH", home_.string()}}, "");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("INFO  installing package 'tool'"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("updating"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("installed tool"), std::string::npos) << again.err;
}

TEST_F(RegistryPeerTest, UnpublishOneVersionThenThePackage) {
  publish_package("util", "1.0.0");
  publish_package("util", "1.1.0");

  // Unpublishing one version drops only that entry from the package's versions.
  ASSERT_TRUE(unpublish(Unpublish{"util@1.1.0"}));
  auto document = peer_->package_document("util");
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_FALSE((*document)["versions"].contains("1.1.0"));
  EXPECT_TRUE((*document)["versions"].contains("1.0.0"));

  // Unpublishing the same version again fails with "not found" and leaves the package in place.
  auto absent = unpublish(Unpublish{"util@1.1.0"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "'util@1.1.0' not found");
  EXPECT_TRUE(peer_->package_document("util"));

  // Without a version the whole package goes, and reading it afterwards gets 404.
  ASSERT_TRUE(unpublish(Unpublish{"util"}));
  auto gone = peer_->package_document("util");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "http status: 404");
}

// The registry lets only logged-in users read @private packages, so reading one proves the
// Bearer token is sent.
TEST_F(RegistryPeerTest, LoginRequiredPackageNeedsTheToken) {
  publish_package("@private/secret", "1.0.0");
  // The peer's own read sends no token here, so the read is refused.
  EXPECT_FALSE(peer_->package_document("@private/secret"));

  // fetch_version_document sends the token stored under "@default/", so the read succeeds.
  auto with_token = fetch_version_document("@private/secret@1.0.0");
  ASSERT_TRUE(with_token) << with_token.error().message;
  EXPECT_EQ((*with_token)["name"], "@private/secret");
  stdfs::path target = root_ / "fetch";
  stdfs::create_directories(target);
  stdfs::current_path(target);
  ASSERT_TRUE(download(Download{"@private/secret@1.0.0"}));
  // The archive name drops the scope: "secret-1.0.0.tgz".
  EXPECT_TRUE(stdfs::exists(target / "secret-1.0.0.tgz"));

  ASSERT_TRUE(set_registry_field("token", "", "@default/"));
  auto without = fetch_version_document("@private/secret@1.0.0");
  ASSERT_FALSE(without);
  // Matching only the prefix "http status: 40" accepts any 40x refusal.
  EXPECT_NE(without.error().message.find("http status: 40"), std::string::npos) << without.error().message;
}

// A publishConfig registry on another origin than the scope's: the scope's token stays with
// its own registry, and the token configured for the publish registry's origin goes there.
TEST_F(RegistryPeerTest, PublishConfigRegistryGetsTheTokenConfiguredForItsOrigin) {
  // "@default/" now points at a recording server, so any request that wrongly goes to the scope's
  // registry is captured there.
  RecordingServer scope_registry([](const RecordedRequest&) { return Reply{201, "{}"}; });
  ASSERT_TRUE(set_registry_field("registry", scope_registry.url(), "@default/"));
  ASSERT_TRUE(set_registry_field("token", "scope-token", "@default/"));
  // "@team/" has the same host and port as the peer but another path. Its token reaches the peer
  // only if tokens are picked by origin and not by the full URL.
  ASSERT_TRUE(set_registry_field("registry", peer_->url() + "team/", "@team/"));
  ASSERT_TRUE(set_registry_field("token", token_, "@team/"));
  // Rewrites the fresh manifest with publishConfig.registry set to the peer's root before
  // publishing.
  auto publish_to_peer = [&](const std::string& version) {
    stdfs::path folder = enter_package("util", version);
    nlohmann::json manifest = nlohmann::json::parse(read_whole(folder / "tarn.json"));
    manifest["publishConfig"] = {{"registry", peer_->url()}};
    write_whole(folder / "tarn.json", manifest.dump(2));
    return publish(Publish{});
  };

  auto published = publish_to_peer("1.0.0");
  ASSERT_TRUE(published) << published.error().message;
  auto document = peer_->package_document("util");
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_TRUE((*document)["versions"].contains("1.0.0"));
  // Nothing reached the scope's registry, so neither the package nor "scope-token" went there.
  EXPECT_TRUE(scope_registry.requests().empty());

  // No entry on the publish registry's origin: no token at all, and the registry refuses.
  ASSERT_TRUE(set_registry_field("registry", "http://127.0.0.1:9/", "@team/"));
  auto refused = publish_to_peer("1.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "failed to publish 'util': http status: 401");
  // Even when the refused publish has no token for the peer, it still does not fall back to the
  // scope's registry.
  EXPECT_TRUE(scope_registry.requests().empty());
}

// Reuses the whole fixture with a TLS peer.
class TlsRegistryPeerTest : public RegistryPeerTest {
 protected:
  bool tls() const override { return true; }
};

// A self-signed certificate: only `publish --skip-ssl` goes through, every other request
// verifies it and fails.
TEST_F(TlsRegistryPeerTest, OnlyPublishCanSkipVerification) {
  stdfs::path folder = enter_package("util", "1.0.0");
  std::map<std::string, std::string> env = {{"TARNPATH", home_.string()}};

  // Run in the package folder. Plain publish verifies the certificate, fails and stores nothing.
  auto verified = run_program({TARN_BIN, "pkg", "publish"}, folder, env, "");
  EXPECT_EQ(verified.exit_code, 1) << verified.err;
  EXPECT_NE(verified.err.find("failed to publish 'util'"), std::string::npos) << verified.err;
  EXPECT_NE(verified.err.find("certificate"), std::string::npos) << verified.err;
  EXPECT_FALSE(peer_->package_document("util"));

  auto skipped = run_program({TARN_BIN, "pkg", "publish", "--skip-ssl"}, folder, env, "");
  EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_NE(skipped.err.find("successfully published util@1.0.0"), std::string::npos) << skipped.err;
  EXPECT_TRUE(peer_->package_document("util"));

  // Every other subcommand, run from the package folder, must fail certificate verification with
  // the "pkg error: " prefix.
  for (std::vector<std::string> args : {std::vector<std::string>{"search", "util"}, {"download", "util@1.0.0"},
                                        {"install", "-g", "util"}, {"unpublish", "util"}}) {
    // After the prefix is inserted, args[2] is the subcommand name, which the failure messages
    // use.
    args.insert(args.begin(), {TARN_BIN, "pkg"});
    auto run = run_program(args, folder, env, "");
    EXPECT_EQ(run.exit_code, 1) << args[2] << ": " << run.err;
    EXPECT_NE(run.err.find("pkg error: "), std::string::npos) << args[2] << ": " << run.err;
    EXPECT_NE(run.err.find("certificate"), std::string::npos) << args[2] << ": " << run.err;
  }
  // The unpublish attempt failed, so the package is still there.
  EXPECT_TRUE(peer_->package_document("util"));
}

}  // namespace
}  // namespace tarn::pkg::testing
