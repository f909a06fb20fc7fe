/*
 * Checks the `models` commands (list, verify, install, remove) by what a user sees: exit status,
 * the two output streams and the files left under a temporary home. Most tests start the real
 * program with HOME pointed at that folder and compare its output with text built from the
 * production registry. Others install from a local HTTPS server, either in this process through a
 * `World` or through the `models_cli` program, with a test record in the `basic_pitch` slot. State
 * passes from one command to the next only on disk, so the order of commands within a test
 * matters. Tests that need the real model file or another user id skip themselves when these are
 * not available.
 */
#include "core/sha256.hpp"
#include "ml/model_context.hpp"
#include "ml/store.hpp"
#include "support/accountless.hpp"
#include "support/cli_env.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/shared_models.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;
using test::ProcessOptions;
using test::run_cli;
using test::TempDir;

// Expected names, sizes, hashes and URLs are read from here, so a registry change alters most
// expectations along with the program. Only the strings written out in the tests pin actual
// values.
const ml::Registry& production = ml::production_registry();

// Gives the digest in the same text form as `ModelSpec::sha256`, so the two can be compared or
// printed directly.
std::string digest_of(const std::string& bytes) {
    core::Hashing hashing;
    hashing.update(bytes);
    return hashing.finish();
}

// A final line feed adds no empty line: "a\nb\n" gives two lines. Empty text gives an empty
// vector, on which `back()` or `at(1)` must not be relied on, so assert first where output may be
// missing.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The store's root; each model lies below it as `<name>/model.onnx`.
fs::path models_under(const fs::path& home) {
    return test::data_dir_under(home) / "models";
}

// One `models list` line as the program prints it.
std::string list_line(const ml::ModelSpec& spec, std::string_view state) {
    // Sizes are decimal megabytes with one digit after the point, right-aligned in nine columns:
    // 819200 bytes print as 0.8. The name is padded to 28 columns and the licence to 12.
    return fmt::format("{:<28} {:>9.1f} MB  {:<12} {}  [{}]", spec.name,
                       static_cast<double>(spec.size) / 1e6, spec.license, state, spec.description);
}

// Runs the real program with HOME at `home`.
test::ProcessResult run_at(const fs::path& home, const std::vector<std::string>& args,
                           ProcessOptions options = {}) {
    // Replaces any HOME the caller put in `options`; the caller's own copy is untouched because
    // `options` is taken by value.
    options.env["HOME"] = home.string();
    return run_cli(args, options);
}

// The environment of a download that must not leave the machine: every
// HTTPS request goes to a proxy on a port where nothing listens.
ProcessOptions closed_proxy() {
    ProcessOptions o;
    o.env["https_proxy"] = "http://127.0.0.1:9";
    o.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    // An inherited exemption list could let the request bypass the closed port and reach the
    // network, so these variables get no value at all.
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
        o.env[name] = std::nullopt;
    }
    return o;
}

// Folders count as entries too, so an empty result means that not even an empty folder was
// created. The iterator throws if `dir` does not exist.
std::vector<fs::path> everything_under(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        found.push_back(entry.path());
    }
    return found;
}

// Three commands run in turn on one untouched home. Verifying an absent model fails with status 1,
// while removing it succeeds, so a removal can be repeated. The last check covers all three
// commands at once.
TEST(ModelsCommand, AFreshHomeListsNothingInstalledAndKeepsNothing) {
    TempDir home;
    const auto list = run_at(home.path(), {"models", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, "");
    std::string want = "store: " + models_under(home.path()).string() + "\n";
    for (const ml::ModelSpec* spec : production.all()) {
        want += list_line(*spec, "not installed") + "\n";
    }
    EXPECT_EQ(list.out, want);
    // Written out by hand rather than built with `list_line`: a changed size, licence or
    // description in the registry passes the comparison above but fails here.
    EXPECT_EQ(lines_of(list.out).at(1),
              "wav2vec2-base-960h               377.9 MB  Apache-2.0   not installed  [English "
              "CTC acoustic model for word-level lyric alignment]");
    // The leading space keeps a size from matching the tail of a longer number, as "0.3 MB" would
    // within "10.3 MB". The search covers the whole output and does not tie a size to its row.
    for (const std::string size : {" 377.9 MB", " 0.3 MB", " 10.6 MB", " 83.2 MB", " 0.2 MB"}) {
        EXPECT_NE(list.out.find(size), std::string::npos) << size;
    }

    const auto verify = run_at(home.path(), {"models", "verify", "basic-pitch"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err, "model `basic-pitch` is not installed\n");

    const auto remove = run_at(home.path(), {"models", "remove", "basic-pitch"});
    EXPECT_EQ(remove.status, 0);
    EXPECT_EQ(remove.out, "removed `basic-pitch`\n");
    EXPECT_EQ(remove.err, "");

    EXPECT_TRUE(everything_under(home.path()).empty());
}

// Names are matched without folding case or trimming blanks. An unknown name gives status 2,
// unlike the status 1 of a known model that is not installed, and only `install` adds the hint
// about `models list`.
TEST(ModelsCommand, RefusesNamesTheRegistryDoesNotHoldExactly) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"models", "verify", "Basic-Pitch"}, "unknown model `Basic-Pitch`\n"},
        {{"models", "install", "nosuch"},
         "unknown model `nosuch` \u2014 `models list` names the ones this build knows\n"},
        {{"models", "remove", "beat-this "}, "unknown model `beat-this `\n"},
    };
    TempDir home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " `" + c.args[2] + "`");
        const auto r = run_at(home.path(), c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(everything_under(home.path()).empty());
}

// Any regular file with the wrong content counts as damaged, even an empty one, but a directory at
// the same path counts as not installed. `list` still ends with status 0 for a damaged model;
// `verify` gives 1 in every case here.
TEST(ModelsCommand, ListsAndVerifiesWhatLiesAtTheModelsPath) {
    const ml::ModelSpec& spec = production.basic_pitch;
    struct Case {
        std::string name;
        std::optional<std::string> bytes; // none: a directory named model.onnx
        std::string state;
        std::string verify_err;
    };
    const auto mismatch = [&](const std::string& found) {
        return fmt::format("model `basic-pitch` on disk does not match its registered hash "
                           "(expected {}, found {})\n",
                           spec.sha256, found);
    };
    const std::vector<Case> cases = {
        {"wrong bytes", "not the model", "DAMAGED \u2014 install again",
         mismatch(digest_of("not the model"))},
        {"an empty file", "", "DAMAGED \u2014 install again",
         mismatch("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
        {"a directory", std::nullopt, "not installed", "model `basic-pitch` is not installed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new home, so a file from one case cannot stand where the next needs a
        // directory.
        TempDir home;
        const fs::path path = models_under(home.path()) / "basic-pitch" / "model.onnx";
        if (c.bytes) {
            test::write_file(path, *c.bytes);
        } else {
            fs::create_directories(path);
        }
        const auto list = run_at(home.path(), {"models", "list"});
        EXPECT_EQ(list.status, 0);
        // `basic-pitch` is the last model in the registry's order, and this and later uses of
        // `back()` depend on that.
        EXPECT_EQ(lines_of(list.out).back(), list_line(spec, c.state));
        const auto verify = run_at(home.path(), {"models", "verify", "basic-pitch"});
        EXPECT_EQ(verify.status, 1);
        EXPECT_EQ(verify.out, "");
        EXPECT_EQ(verify.err, c.verify_err);
    }
}

// Uses the real URL but a dead proxy, so the connection fails before any byte arrives. The size
// reads "0 MB" because this line, unlike the list, shows whole megabytes.
TEST(ModelsCommand, AFailedDownloadLeavesNoFileBehind) {
    TempDir home;
    const auto r = run_at(home.path(), {"models", "install", "basic-pitch"}, closed_proxy());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "downloading `basic-pitch` (0 MB, Apache-2.0) from " +
                         production.basic_pitch.url + "\n");
    // Only the start is compared, since the rest is the reason given for the failed connection.
    EXPECT_TRUE(r.err.starts_with("cannot download `basic-pitch`: ")) << r.err;
    // One line in all: no progress is printed when the transfer never starts.
    EXPECT_EQ(lines_of(r.err).size(), 1U) << r.err;
    // The checks cover the finished file and the partial one; whether the folder itself stays
    // behind is left open.
    const fs::path folder = models_under(home.path()) / "basic-pitch";
    EXPECT_FALSE(fs::exists(folder / "model.onnx"));
    EXPECT_FALSE(fs::exists(folder / "model.onnx.part"));
}

// The file is first placed by hand, then listed, verified and offered for install again;
// afterwards it is replaced by symbolic links to see that state follows the link's target and that
// removal does not.
TEST(ModelsCommand, TheRealBasicPitchFileIsInstalledIntactAndRemovable) {
    const auto real = test::basic_pitch_file();
    if (!real) {
        GTEST_SKIP() << test::basic_pitch_absent;
    }
    const ml::ModelSpec& spec = production.basic_pitch;
    // Confirms that the supplied file is the one the registry describes; otherwise each later
    // "installed" or "intact" would fail for a misleading reason.
    EXPECT_EQ(core::sha256_file(*real, ml::model_size_limit), spec.sha256);
    TempDir home;
    const fs::path folder = models_under(home.path()) / "basic-pitch";
    const fs::path path = folder / "model.onnx";
    fs::create_directories(folder);
    fs::copy_file(*real, path);

    const auto list = run_at(home.path(), {"models", "list"});
    EXPECT_EQ(list.status, 0);
    const auto lines = lines_of(list.out);
    // One "store:" line and five models. This must be an assertion because the lines are indexed
    // below.
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[5], "basic-pitch                        0.2 MB  Apache-2.0   installed  [Basic "
                        "Pitch polyphonic note transcription (which notes were struck together)]");
    // The index is shifted by one to step over the "store:" line; the four other models must be
    // unaffected by the file placed for the fifth.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i + 1], list_line(*production.all()[i], "not installed"));
    }
    const auto verify = run_at(home.path(), {"models", "verify", "basic-pitch"});
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "`basic-pitch` is intact: " + path.string() + "\n");
    // With the closed proxy a download attempt would end in status 1, so success shows that the
    // file on disk was checked first and found sufficient.
    const auto install = run_at(home.path(), {"models", "install", "basic-pitch"}, closed_proxy());
    EXPECT_EQ(install.status, 0);
    EXPECT_EQ(install.out, "`basic-pitch` is already installed and intact\n");
    EXPECT_EQ(install.err, "");

    struct LinkCase {
        std::string name;
        fs::path to;
        std::string state;
    };
    for (const LinkCase& c : {LinkCase{"a link to the file", *real, "installed"},
                              LinkCase{"a dangling link", folder / "gone", "not installed"}}) {
        SCOPED_TRACE(c.name);
        // Removes the copy or the previous link, never a link's target; `create_symlink` would
        // throw if something still stood at the path.
        fs::remove(path);
        fs::create_symlink(c.to, path);
        EXPECT_EQ(lines_of(run_at(home.path(), {"models", "list"}).out).back(),
                  list_line(spec, c.state));
    }
    // The loop ends with the dangling link in place, so a link to the real file is made anew for
    // the removal.
    fs::remove(path);
    fs::create_symlink(*real, path);
    const auto remove = run_at(home.path(), {"models", "remove", "basic-pitch"});
    EXPECT_EQ(remove.status, 0);
    EXPECT_EQ(remove.out, "removed `basic-pitch`\n");
    // The model's whole folder goes, not just the entry inside it.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(lines_of(run_at(home.path(), {"models", "list"}).out).back(),
              list_line(spec, "not installed"));
    // Removal must delete the link and leave its target as it was; the target is the shared file
    // that another test here also reads.
    EXPECT_EQ(core::sha256_file(*real, ml::model_size_limit), spec.sha256);
}

// Runs a copy of the program as a user id with no account, so with no home
// folder of its own; root, the test's usual user, reads and removes
// everything. Skips where that cannot be arranged.
class AnotherUser : public ::testing::Test {
protected:
    // A skip raised here also keeps the test body from running. The helpers return a reason, or an
    // empty string when all is well; the second one needs the copied program, so it can only be
    // asked after the copy.
    void SetUp() override {
        if (const std::string why = test::accountless_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        // The copy and every folder above the test's files must be open to
        // that user.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        fs::copy_file(TAVELARK_CLI_PATH, program);
        if (const std::string why = test::accountless_cannot_start(program); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // Without `home`, HOME gets no value, and as the user id has no account there is no home
    // folder to fall back on.
    test::ProcessResult run_as_other(const std::vector<std::string>& args,
                                     const std::optional<fs::path>& home) {
        ProcessOptions options;
        options.env["HOME"] = home ? std::optional(home->string()) : std::nullopt;
        return test::run_as_accountless(program.string(), args, options);
    }

    // Must be declared before `program`, whose initial value is a path inside it.
    TempDir dir;
    fs::path program = dir / "tavelark-cli";
};

// The missing store is reported with status 2, not as an empty list. `verify` still goes on to
// check the name, so its standard error holds both lines, the store's first.
TEST_F(AnotherUser, WithoutAHomeNamesTheMissingStore) {
    const std::string no_store = "no config directory on this platform; models cannot be stored\n";
    const auto list = run_as_other({"models", "list"}, std::nullopt);
    EXPECT_EQ(list.status, 2);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, no_store);
    const auto verify = run_as_other({"models", "verify", "nosuch"}, std::nullopt);
    EXPECT_EQ(verify.status, 2);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err, no_store + "unknown model `nosuch`\n");
}

// The file's owner is the test's user, so the other user can see the file but neither read it nor
// delete it from a folder it cannot write to. An unreadable model is listed as damaged, and a
// failed removal names the folder and leaves the file there.
TEST_F(AnotherUser, MeetsAModelItCannotReadAndAFolderItCannotRemove) {
    const fs::path home = dir / "home";
    const fs::path folder = models_under(home) / "basic-pitch";
    test::write_file(folder / "model.onnx", "private");
    fs::permissions(folder / "model.onnx", fs::perms::owner_read | fs::perms::owner_write);
    // Opens each folder from `basic-pitch` up to `home`, whatever the umask made of them; `dir`
    // itself was opened in `SetUp`. The walk ends only because `home` lies below `dir`.
    for (fs::path p = folder; p != dir.path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string denied = "Permission denied (os error 13)";

    const auto list = run_as_other({"models", "list"}, home);
    EXPECT_EQ(list.status, 0);
    // Calling `back()` on an empty vector is undefined, so a run that printed nothing has to stop
    // here.
    ASSERT_FALSE(lines_of(list.out).empty()) << list.err;
    EXPECT_EQ(lines_of(list.out).back(),
              list_line(production.basic_pitch, "DAMAGED \u2014 install again"));
    const auto verify = run_as_other({"models", "verify", "basic-pitch"}, home);
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.err, fmt::format("model `basic-pitch` on disk does not match its registered "
                                      "hash (expected {}, found unreadable: {})\n",
                                      production.basic_pitch.sha256, denied));
    const auto remove = run_as_other({"models", "remove", "basic-pitch"}, home);
    EXPECT_EQ(remove.status, 1);
    EXPECT_EQ(remove.out, "");
    EXPECT_EQ(remove.err, folder.string() + ": " + denied + "\n");
    EXPECT_TRUE(fs::exists(folder / "model.onnx"));
}

// `models install` of a record made by the test, from the local server.
class ModelsInstall : public ::testing::Test {
protected:
    // Below a million bytes: "0 MB".
    const std::string blob = [] {
        // 819200 bytes are 0.8 MB in the list but "0 MB" in the download line, which shows that
        // the latter drops the fraction instead of rounding.
        std::string b(819200, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) {
            // Keeps the low byte of the shifted product, a fixed pattern that is the same on every
            // run: indexes 0, 1, 2 and 3 give 0, 60, 120 and 181.
            b[i] = static_cast<char>((i * 40503U) >> 7U);
        }
        return b;
    }();
    // Members are built in the order written: `server` needs both `blob` and `dir`, and is
    // destroyed before the folder it was given.
    TempDir dir;
    test::HttpsServer server{dir.path(), blob};
    fs::path home = dir / "home";

    // Hash and size come from `blob` whatever the route, so a route that serves other bytes
    // contradicts its record and must be refused.
    [[nodiscard]] ml::ModelSpec record(const std::string& route) const {
        return ml::ModelSpec{.name = "t",
                             .url = server.url(route),
                             .sha256 = digest_of(blob),
                             .license = "MIT",
                             .description = "a model made by the test",
                             .size = blob.size()};
    }
    // Built afresh for each command, so one run can learn of an earlier one only through the files
    // under `home`.
    [[nodiscard]] test::World world(const std::string& route = "/ok") const {
        test::World w;
        w.data_dir = test::data_dir_under(home);
        w.models.registry.basic_pitch = record(route);
        w.models.https.trust_file = server.certificate();
        w.models.https.use_environment_proxy = false;
        return w;
    }
    // Runs the test program with the same record, as its own process.
    [[nodiscard]] test::ProcessResult run_program(const ml::ModelSpec& spec,
                                                  const std::vector<std::string>& args) const {
        // The first six arguments are positional and must keep the order `models_cli` expects:
        // name, size, hash, licence, URL, trust file. The command's own arguments follow.
        std::vector<std::string> all = {spec.name,   std::to_string(spec.size),
                                        spec.sha256, spec.license,
                                        spec.url,    server.certificate().string()};
        all.insert(all.end(), args.begin(), args.end());
        ProcessOptions options;
        options.env["HOME"] = home.string();
        return test::run_process(std::string(TAVELARK_TEST_BIN_DIR) + "/models_cli", all, options);
    }
    // Holds only for records named "t", as `record` makes them.
    [[nodiscard]] fs::path model_path() const { return models_under(home) / "t" / "model.onnx"; }
};

// Standard error of a whole download: "    0 %" first, "  100 %" last and
// only rising multiples of 5 between.
void expect_progress_lines(const std::string& err) {
    // A failed assertion returns from this helper only; the calling test carries on, with the
    // failure recorded.
    const auto lines = lines_of(err);
    ASSERT_GE(lines.size(), 2U) << err;
    EXPECT_EQ(lines.front(), "    0 %");
    EXPECT_EQ(lines.back(), "  100 %");
    // Below any percentage, so that the opening 0 already counts as a rise.
    int last = -1;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), 7U) << line;
        ASSERT_TRUE(line.starts_with("  ") && line.ends_with(" %")) << line;
        // A line is two blanks, a number right-aligned in three columns, and " %". For "    0 %"
        // the cut is "  0", and `stoi` skips the blanks.
        const int percent = std::stoi(line.substr(2, 3));
        EXPECT_EQ(percent % 5, 0) << line;
        EXPECT_GT(percent, last) << line;
        last = percent;
    }
}

// The server's request count is the proof: it stays at 1 after the second install, so that run was
// satisfied by the file on disk. Results go to standard output and progress to standard error.
TEST_F(ModelsInstall, DownloadsOnceThenFindsTheModelIntact) {
    ASSERT_TRUE(server.is_running());
    const auto first = test::run_in_process({"models", "install", "t"}, world());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "downloading `t` (0 MB, MIT) from " + server.url("/ok") +
                             "\ninstalled `t` at " + model_path().string() + "\n");
    expect_progress_lines(first.err);
    EXPECT_EQ(server.requests("/ok"), 1U);

    const auto again = test::run_in_process({"models", "install", "t"}, world());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "`t` is already installed and intact\n");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(server.requests("/ok"), 1U);

    const auto list = test::run_in_process({"models", "list"}, world());
    EXPECT_EQ(lines_of(list.out).back(), list_line(record("/ok"), "installed"));
    const auto verify = test::run_in_process({"models", "verify", "t"}, world());
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "`t` is intact: " + model_path().string() + "\n");
}

// Covers a refused request, a body longer than the registered size and a body with the wrong hash.
// All cases share one home, so each must clean up before the next starts.
TEST_F(ModelsInstall, AFailedDownloadSaysWhyWithStatusOne) {
    ASSERT_TRUE(server.is_running());
    struct Case {
        std::string route;
        std::string err_end; // the closing line of standard error
    };
    // These are beginnings of the closing line, not whole lines: the "/wrong" text stops before
    // the found digest, which the test does not know.
    const std::vector<Case> cases = {
        {"/404", "cannot download `t`: " + server.url("/404") + ": status code 404"},
        {"/long",
         fmt::format("download of `t` exceeded its registered size of {} bytes", blob.size())},
        {"/wrong", "download of `t` does not match its registered hash (expected " +
                       digest_of(blob) + ", found "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        const auto r = test::run_in_process({"models", "install", "t"}, world(c.route));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "downloading `t` (0 MB, MIT) from " + server.url(c.route) + "\n");
        ASSERT_FALSE(lines_of(r.err).empty());
        // Progress lines may come first, so only the last line is compared.
        EXPECT_TRUE(lines_of(r.err).back().starts_with(c.err_end)) << r.err;
        EXPECT_FALSE(fs::exists(model_path()));
        EXPECT_FALSE(fs::exists(models_under(home) / "t" / "model.onnx.part"));
    }
}

// Repeats the install through a real process, where the two streams are separate descriptors and
// the status is the process's own.
TEST_F(ModelsInstall, AsItsOwnProcessKeepsResultsAndProgressApart) {
    ASSERT_TRUE(server.is_running());
    const auto installed = run_program(record("/ok"), {"models", "install", "t"});
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(installed.out, "downloading `t` (0 MB, MIT) from " + server.url("/ok") +
                                 "\ninstalled `t` at " + model_path().string() + "\n");
    expect_progress_lines(installed.err);

    // "t" is installed by now, yet "T" is refused: case matters for removal too. The "/404" route
    // plays no part, as nothing is downloaded.
    const auto refused = run_program(record("/404"), {"models", "remove", "T"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "unknown model `T`\n");
}

// Installs the real bytes through `models_cli`, then asks the real program, with its own registry,
// about the same home. Both must agree on the store's layout and on the hash.
TEST_F(ModelsInstall, TheRealBasicPitchBytesInstallAndTheProgramFindsThemIntact) {
    const auto real = test::basic_pitch_file();
    if (!real) {
        GTEST_SKIP() << test::basic_pitch_absent;
    }
    // A second server with its own folder, which offers the real file under "/files/" by the name
    // given here.
    test::HttpsServer files(dir.path() / "files", "", {{"basic-pitch", *real}});
    ASSERT_TRUE(files.is_running());
    // Only the URL is replaced; the registered size and hash stay, so the download is held to the
    // production record.
    ml::ModelSpec spec = production.basic_pitch;
    spec.url = files.url("/files/basic-pitch");
    // Assembled by hand because `run_program` always passes the fixture server's certificate, and
    // this download must trust the certificate of `files`.
    const auto r = [&] {
        std::vector<std::string> all = {
            spec.name,    std::to_string(spec.size),    spec.sha256, spec.license,
            spec.url,     files.certificate().string(), "models",    "install",
            "basic-pitch"};
        ProcessOptions options;
        options.env["HOME"] = home.string();
        return test::run_process(std::string(TAVELARK_TEST_BIN_DIR) + "/models_cli", all, options);
    }();
    EXPECT_EQ(r.status, 0) << r.err;
    expect_progress_lines(r.err);

    const auto list = run_at(home, {"models", "list"});
    EXPECT_EQ(lines_of(list.out).back(), list_line(production.basic_pitch, "installed"));
    const auto verify = run_at(home, {"models", "verify", "basic-pitch"});
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "`basic-pitch` is intact: " +
                              (models_under(home) / "basic-pitch" / "model.onnx").string() + "\n");
}

} // namespace
} // namespace tavelark::cli
