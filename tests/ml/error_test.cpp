/*
 * Checks the exact wording of the messages an MlError builds. A table pairs errors, made through
 * the static builder functions, with the full text expected, and one loop compares them, so a
 * changed word shows up as a failure traced with the text that was wanted.
 */
#include "ml/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tavelark::ml {
namespace {

TEST(MlError, BuildsEachKindsText) {
    using Kind = MlError::Kind;
    struct Case {
        MlError error;
        std::string want;
    };
    // MlError::named takes just a kind and a model name, so these two get their detail set
    // afterwards; the message puts it behind the colon, as in `cannot be loaded: bad graph`.
    MlError load = MlError::named(Kind::Load, "beat-this");
    load.detail = "bad graph";
    MlError run = MlError::named(Kind::Run, "beat-this");
    run.detail = "shape [1, 2]";
    const std::vector<Case> cases = {
        {MlError::io("/s/m", core::OsError::from_errno(ENOTDIR, "/s/m")),
         "/s/m: Not a directory (os error 20)"},
        {MlError::named(Kind::NotInstalled, "basic-pitch"), "model `basic-pitch` is not installed"},
        {MlError::hash_mismatch("basic-pitch", "ab", "cd (1 of 2 bytes)"),
         "model `basic-pitch` on disk does not match its registered hash (expected ab, found cd "
         "(1 of 2 bytes))"},
        {MlError::download("t", "https://h/404: status code 404"),
         "cannot download `t`: https://h/404: status code 404"},
        {MlError::too_large("t", 230444),
         "download of `t` exceeded its registered size of 230444 bytes"},
        {MlError::named(Kind::Cancelled, "t"), "download of `t` cancelled"},
        {load, "model `beat-this` cannot be loaded: bad graph"},
        {run, "model `beat-this` failed to run: shape [1, 2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.error.message(), c.want);
    }
}

} // namespace
} // namespace tavelark::ml
