#pragma once
// Strict readers of the two records that arrive as JSON (the upload settings from the page, the
// presign answer from the API), in their object or array forms. Pure functions: any thread.

#include <expected>
#include <string>
#include <string_view>

#include "src/upload/records.h"

namespace pelmora_desktop::upload {

// The failure text ends in " at line N column M" (1-based line, byte column of the place where
// reading stopped).
std::expected<UploadSettings, std::string> read_upload_settings(std::string_view json);
std::expected<PreSignedResponse, std::string> read_presigned_response(std::string_view json);

}  // namespace pelmora_desktop::upload
