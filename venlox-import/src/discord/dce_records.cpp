// The declarations of DiscordChatExporter's records. The table order of each is also the
// order of its array form.
#include <utility>

#include "venlox/import/discord_records.hpp"
#include "venlox/import/export_record.hpp"

namespace venlox::import {

namespace {

using api::field;
using api::WireField;
using api::WireForms;
using api::WireRecord;

// Each entry ties a member to its JSON key. The key string is the contract with the exported file,
// so a member may be renamed freely while a key may not.
constexpr WireField<DceGuild> kDceGuildFields[] = {field<&DceGuild::id>("id"), field<&DceGuild::name>("name"),
                                                field<&DceGuild::iconUrl>("iconUrl")};
// The constexpr initializer reads the table above it, so a table has to be declared before its
// record.
constexpr WireRecord<DceGuild> kDceGuild{"struct DceGuild", kDceGuildFields, WireForms::foreign};

// category holds text beside categoryId, so a channel can name its category without a list of
// categories to look it up in.
constexpr WireField<DceChannel> kDceChannelFields[] = {
    field<&DceChannel::id>("id"),         field<&DceChannel::type>("type"),   field<&DceChannel::categoryId>("categoryId"),
    field<&DceChannel::category>("category"), field<&DceChannel::name>("name"), field<&DceChannel::topic>("topic"),
    field<&DceChannel::position>("position")};
constexpr WireRecord<DceChannel> kDceChannel{"struct DceChannel", kDceChannelFields, WireForms::foreign};

// A role here has no permission bits; those come with ApiRole in the server snapshot.
constexpr WireField<DceRole> kDceRoleFields[] = {field<&DceRole::id>("id"), field<&DceRole::name>("name"),
                                              field<&DceRole::position>("position")};
constexpr WireRecord<DceRole> kDceRole{"struct DceRole", kDceRoleFields, WireForms::foreign};

// name and nickname stay apart here, so the choice of which one to show is left to the user of the
// record.
constexpr WireField<DceUser> kDceUserFields[] = {field<&DceUser::id>("id"),       field<&DceUser::name>("name"),
                                              field<&DceUser::nickname>("nickname"), field<&DceUser::isBot>("isBot"),
                                              field<&DceUser::avatarUrl>("avatarUrl"), field<&DceUser::roles>("roles")};
constexpr WireRecord<DceUser> kDceUser{"struct DceUser", kDceUserFields, WireForms::foreign};

// The size travels with the record, so it is known even when the file itself is not on disk.
constexpr WireField<DceAttachment> kDceAttachmentFields[] = {
    field<&DceAttachment::id>("id"), field<&DceAttachment::url>("url"), field<&DceAttachment::fileName>("fileName"),
    field<&DceAttachment::fileSizeBytes>("fileSizeBytes")};
constexpr WireRecord<DceAttachment> kDceAttachment{"struct DceAttachment", kDceAttachmentFields, WireForms::foreign};

// The picture is held as the text under imageUrl, not as image data.
constexpr WireField<DceEmoji> kDceEmojiFields[] = {field<&DceEmoji::id>("id"), field<&DceEmoji::name>("name"),
                                                field<&DceEmoji::isAnimated>("isAnimated"),
                                                field<&DceEmoji::imageUrl>("imageUrl")};
constexpr WireRecord<DceEmoji> kDceEmoji{"struct DceEmoji", kDceEmojiFields, WireForms::foreign};

// A sticker is reduced to its name; the table has no key for a picture or an id.
constexpr WireField<DceSticker> kDceStickerFields[] = {field<&DceSticker::name>("name")};
constexpr WireRecord<DceSticker> kDceSticker{"struct DceSticker", kDceStickerFields, WireForms::foreign};

// A reaction is an emoji and a count. Who reacted has no entry, so a number is all that can be
// carried over from here.
constexpr WireField<DceReaction> kDceReactionFields[] = {field<&DceReaction::emoji>("emoji"),
                                                      field<&DceReaction::count>("count")};
constexpr WireRecord<DceReaction> kDceReaction{"struct DceReaction", kDceReactionFields, WireForms::foreign};

// A reply is tied to its target by message id alone; the target's channel and server have no
// entry.
constexpr WireField<DceReference> kDceReferenceFields[] = {field<&DceReference::messageId>("messageId")};
constexpr WireRecord<DceReference> kDceReference{"struct DceReference", kDceReferenceFields, WireForms::foreign};

// Adding a key in the middle moves the later ones in the array form: isPinned is the fifth entry,
// so a key put before it would shift it and the nine after it.
constexpr WireField<DceMessage> kDceMessageFields[] = {
    field<&DceMessage::id>("id"),
    field<&DceMessage::type>("type"),
    field<&DceMessage::timestamp>("timestamp"),
    field<&DceMessage::timestampEdited>("timestampEdited"),
    field<&DceMessage::isPinned>("isPinned"),
    field<&DceMessage::content>("content"),
    field<&DceMessage::author>("author"),
    field<&DceMessage::attachments>("attachments"),
    field<&DceMessage::embeds>("embeds"),
    field<&DceMessage::stickers>("stickers"),
    field<&DceMessage::reactions>("reactions"),
    field<&DceMessage::mentions>("mentions"),
    field<&DceMessage::reference>("reference"),
    field<&DceMessage::inlineEmojis>("inlineEmojis")};
constexpr WireRecord<DceMessage> kDceMessage{"struct DceMessage", kDceMessageFields, WireForms::foreign};

// The root of one export file: one server, one channel and that channel's messages. An export of
// several channels is therefore several files, each read on its own.
constexpr WireField<DceFile> kDceFileFields[] = {field<&DceFile::guild>("guild"), field<&DceFile::channel>("channel"),
                                              field<&DceFile::messages>("messages")};
constexpr WireRecord<DceFile> kDceFile{"struct DceFile", kDceFileFields, WireForms::foreign};

}  // namespace

// std::type_identity carries a type without a value, so overload resolution alone picks the
// record, and argument-dependent lookup can find these functions through the namespace of the
// record's type. They stand outside the unnamed namespace so that other translation units can link
// to them.
const WireRecord<DceGuild>& wire_record(std::type_identity<DceGuild>) { return kDceGuild; }
const WireRecord<DceChannel>& wire_record(std::type_identity<DceChannel>) { return kDceChannel; }
const WireRecord<DceRole>& wire_record(std::type_identity<DceRole>) { return kDceRole; }
const WireRecord<DceUser>& wire_record(std::type_identity<DceUser>) { return kDceUser; }
const WireRecord<DceAttachment>& wire_record(std::type_identity<DceAttachment>) { return kDceAttachment; }
const WireRecord<DceEmoji>& wire_record(std::type_identity<DceEmoji>) { return kDceEmoji; }
const WireRecord<DceSticker>& wire_record(std::type_identity<DceSticker>) { return kDceSticker; }
const WireRecord<DceReaction>& wire_record(std::type_identity<DceReaction>) { return kDceReaction; }
const WireRecord<DceReference>& wire_record(std::type_identity<DceReference>) { return kDceReference; }
const WireRecord<DceMessage>& wire_record(std::type_identity<DceMessage>) { return kDceMessage; }
// The reference is to a namespace-scope constant, so it stays valid for the whole run.
const WireRecord<DceFile>& wire_record(std::type_identity<DceFile>) { return kDceFile; }

// Takes the whole text of one file; a failure comes back as a message in the unexpected value.
std::expected<DceFile, std::string> read_dce_file(std::string_view bytes) { return read_export_record<DceFile>(bytes); }

}  // namespace venlox::import
