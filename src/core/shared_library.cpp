/*
 * Wraps dlopen and dlsym so that failures come back as values. open makes the SharedLibrary that
 * holds the handle, and the header's function and bind templates go through find to look names up
 * in it.
 */
#include "core/shared_library.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

#include <utility>

namespace tavelark::core {

namespace {

std::string last_loader_error() {
    // dlerror returns the latest failure and clears it, so this must follow the failed call
    // directly; null means none is pending. The text is copied because a later loader call may
    // overwrite it.
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown reason");
}

} // namespace

std::string SharedLibraryError::message() const {
    switch (kind) {
    case Kind::Open:
        return fmt::format("cannot load `{}`: {}", library, detail);
    case Kind::Symbol:
        return fmt::format("cannot load `{}`: it has no `{}`", library, symbol);
    }
    // Reached only if kind holds a value outside the enum.
    return {};
}

std::expected<SharedLibrary, SharedLibraryError> SharedLibrary::open(const std::string& name) {
    // RTLD_LOCAL keeps the library's names out of the way of the next one
    // loaded; RTLD_NOW finds a missing dependency here rather than at the
    // first call.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::unexpected(SharedLibraryError{.kind = SharedLibraryError::Kind::Open,
                                                  .library = name,
                                                  .symbol = {},
                                                  .detail = last_loader_error()});
    }
    return SharedLibrary(name, handle);
}

std::expected<void*, SharedLibraryError> SharedLibrary::find(const char* symbol) const {
    ::dlerror();
    void* address = ::dlsym(handle_, symbol);
    // A symbol whose address is null counts as missing; detail stays empty because the Symbol
    // message does not use it.
    if (address == nullptr) {
        return std::unexpected(SharedLibraryError{.kind = SharedLibraryError::Kind::Symbol,
                                                  .library = name_,
                                                  .symbol = symbol,
                                                  .detail = {}});
    }
    return address;
}

} // namespace tavelark::core
