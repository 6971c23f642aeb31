/*
 * Maps GroupInfoUpload to its five JSON keys and exposes that mapping through wire_record; sending
 * the upload is left to the caller, and the key strings, not the member names, fix the wire
 * format.
 */
#include "venlox/core/ds/group_info_upload.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<GroupInfoUpload> kUploadFields[] = {
    field<&GroupInfoUpload::conversation_id>("conversation_id"), field<&GroupInfoUpload::generation>("generation"),
    field<&GroupInfoUpload::epoch>("epoch"), field<&GroupInfoUpload::group_info>("group_info"),
    field<&GroupInfoUpload::updated_by_device_id>("updated_by_device_id")};
constexpr api::WireRecord<GroupInfoUpload> kUpload{"struct GroupInfoUpload", kUploadFields};

}  // namespace

const api::WireRecord<GroupInfoUpload>& wire_record(std::type_identity<GroupInfoUpload>) { return kUpload; }

}  // namespace venlox::core
