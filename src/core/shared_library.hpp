#pragma once

// Libraries loaded by name while the program runs, for the ones only a few
// commands need (the audio decoder, the inference engine, the download
// client): a command that never calls them never loads them.

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tavelark::core {

/// Why a library could not be used.
struct SharedLibraryError {
    enum class Kind : std::uint8_t {
        Open,   ///< library, detail: "cannot load `{library}`: {detail}"
        Symbol, ///< library, symbol: "cannot load `{library}`: it has no `{symbol}`"
    };
    Kind kind = Kind::Open;
    std::string library; ///< the name the library was asked for by
    std::string symbol;  ///< Symbol: the function it lacks
    std::string detail;  ///< Open: the dynamic loader's description

    [[nodiscard]] std::string message() const;
};

/// A library loaded for the rest of the process: it is never unloaded, so
/// functions taken from it stay valid until the process ends.
class SharedLibrary {
public:
    /// Loads the library called `name` (a file name found along the
    /// program's library search path, or a path), with its own
    /// dependencies. Error: `Open` with the dynamic loader's reason.
    [[nodiscard]] static std::expected<SharedLibrary, SharedLibraryError>
    open(const std::string& name);

    /// The function `symbol` of this library, as a `Function*`. Error:
    /// `Symbol` when the library has none by that name.
    template <typename Function>
    [[nodiscard]] std::expected<Function*, SharedLibraryError> function(const char* symbol) const {
        static_assert(std::is_function_v<Function>);
        auto address = find(symbol);
        if (!address) {
            return std::unexpected(address.error());
        }
        // POSIX guarantees an object address from dlsym converts to the
        // function it names.
        Function* typed = nullptr;
        static_assert(sizeof(typed) == sizeof(*address));
        std::memcpy(static_cast<void*>(&typed), &*address, sizeof(typed));
        return typed;
    }

    /// Sets `slot` to the function `symbol` of this library. Error: as
    /// `function`; `slot` is then left as it was.
    template <typename Function>
    [[nodiscard]] std::expected<void, SharedLibraryError> bind(const char* symbol,
                                                               Function*& slot) const {
        auto found = function<Function>(symbol);
        if (!found) {
            return std::unexpected(found.error());
        }
        slot = *found;
        return {};
    }

    /// The name the library was loaded by.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

private:
    SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}

    [[nodiscard]] std::expected<void*, SharedLibraryError> find(const char* symbol) const;

    std::string name_;
    void* handle_ = nullptr;
};

} // namespace tavelark::core
