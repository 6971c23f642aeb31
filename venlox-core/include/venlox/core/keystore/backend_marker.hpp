#pragma once
// keystore-backend beside accounts.json: which store holds this install's keys, written once
// the first key is stored there (or once an older install's keys are found), so that a later
// start where that store cannot be reached stops with an error instead of quietly starting
// over in the other store. Holds the single word "keyring" or "file".
#include <filesystem>
#include <optional>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/keystore.hpp"

namespace venlox::core::keystore {

inline constexpr std::string_view kBackendMarkerFileName = "keystore-backend";

std::string_view backend_marker_word(KeystoreBackend backend);

// None when the folder has no marker. A marker that cannot be read or names no store is an
// error and is left as it is: guessing would risk the very start-over it exists to prevent.
CoreResult<std::optional<KeystoreBackend>> read_backend_marker(const std::filesystem::path& dir);
// Creates the folder (0700) when missing and replaces the marker atomically.
CoreResult<void> write_backend_marker(const std::filesystem::path& dir, KeystoreBackend backend);

}  // namespace venlox::core::keystore
