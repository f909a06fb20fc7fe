/*
 * Checks that a library opened by name hands out callable functions, and that a library or
 * function that is absent comes back as an error value naming it. A function is looked up only on
 * a library that opened.
 */
#include "core/shared_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::core {
namespace {

#ifdef __APPLE__
constexpr const char* math_library = "libSystem.B.dylib";
#else
constexpr const char* math_library = "libm.so.6";
#endif

TEST(SharedLibrary, GivesTheFunctionsOfALoadedLibrary) {
    auto library = SharedLibrary::open(math_library);
    ASSERT_TRUE(library.has_value()) << library.error().message();
    // The signature comes from the caller. The cosine of 0 is exactly 1, so the exact comparison
    // below holds.
    auto cosine = library->function<double(double)>("cos");
    ASSERT_TRUE(cosine.has_value()) << cosine.error().message();
    EXPECT_EQ((*cosine)(0.0), 1.0);
    EXPECT_EQ(library->name(), math_library);
}

TEST(SharedLibrary, AMissingLibraryIsNamedWithTheLoadersReason) {
    // The loader searches for a bare name but takes one with a slash as a path.
    for (const std::string name : {"libtavelark-absent.so.0", "/nonexistent/libabsent.so"}) {
        SCOPED_TRACE(name);
        const auto library = SharedLibrary::open(name);
        ASSERT_FALSE(library.has_value());
        const SharedLibraryError& error = library.error();
        EXPECT_EQ(error.kind, SharedLibraryError::Kind::Open);
        EXPECT_EQ(error.library, name);
        // The loader's wording differs between platforms, so only its presence is checked here.
        EXPECT_FALSE(error.detail.empty());
        EXPECT_EQ(error.message(), "cannot load `" + name + "`: " + error.detail);
    }
}

TEST(SharedLibrary, AMissingFunctionIsNamed) {
    auto library = SharedLibrary::open(math_library);
    ASSERT_TRUE(library.has_value()) << library.error().message();
    const auto absent = library->function<void()>("tavelark_no_such_function");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, SharedLibraryError::Kind::Symbol);
    EXPECT_EQ(absent.error().message(), std::string("cannot load `") + math_library +
                                            "`: it has no `tavelark_no_such_function`");
}

} // namespace
} // namespace tavelark::core
