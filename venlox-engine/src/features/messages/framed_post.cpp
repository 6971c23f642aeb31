/*
 * Posts an already framed message through seal_and_post_envelope and hands back the id of the
 * posted envelope. The caller's check is wrapped so that it sees only the conversation's place,
 * taken from the state given to the wrapper, and an error it returns is passed on as the wrapper's
 * result.
 */
#include "venlox/engine/messages/framed_post.hpp"

namespace venlox::engine::messages {

ConversationPlace conversation_place(const PreSealState& pre_seal) {
  return ConversationPlace{.group_id = pre_seal.mls_key, .channel = pre_seal.summary.kind == "channel"};
}

core::asio::awaitable<core::CoreResult<FramedPost>> post_framed_message(std::shared_ptr<core::AppState> state,
                                                                        std::string conversation_id,
                                                                        std::string sender_id, crypto::Bytes framed,
                                                                        std::string tag, PlaceCheck before_seal) {
  BeforeSeal look = [check = std::move(before_seal)](const PreSealState& pre_seal) -> core::CoreResult<void> {
    // An unset check accepts any conversation.
    if (!check) return {};
    return check(conversation_place(pre_seal));
  };
  // The arguments are moved in, so none of them may be used after this call.
  auto post_call = seal_and_post_envelope(std::move(state), std::move(conversation_id), std::move(sender_id),
                                          std::move(framed), std::move(tag), default_reseal_catch_up(), std::move(look));
  auto posted = co_await std::move(post_call);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  co_return FramedPost{.message_id = std::move(posted->envelope_id)};
}

}  // namespace venlox::engine::messages
