# A Telegram forum export written by a script, for the import checks: the chat's general
# topic and the topics "Announcements" and "Random", five ordinary messages by "Ann".
# write_forum <folder> <chat name>: a forum chat with the topics "Announcements" and "Random".
write_forum() {
  mkdir -p "$1"
  python3 - "$1/result.json" "$2" <<'PY'
import json, sys
path, name = sys.argv[1], sys.argv[2]
def head(i, t, kind, who):
    return {"id": i, "type": kind, "date": "2023-11-14T22:13:20", "date_unixtime": str(1700000000 + t),
            who: "Ann", who + "_id": "user42"}
def text(i, t, body, reply=None):
    m = head(i, t, "message", "from")
    if reply is not None:
        m["reply_to_message_id"] = reply
    m["text"] = body
    m["text_entities"] = [{"type": "plain", "text": body}]
    return m
def topic(i, t, title):
    m = head(i, t, "service", "actor")
    m.update({"action": "topic_created", "title": title, "text": "", "text_entities": []})
    return m
messages = [text(1, 1, "hello all"), topic(2, 2, "Announcements"), text(3, 3, "first news", 2),
            topic(4, 4, "Random"), text(5, 5, "anything", 4), text(6, 6, "more", 4), text(7, 7, "back in general")]
json.dump({"name": name, "type": "private_supergroup", "id": 1234567890, "messages": messages}, open(path, "w"))
PY
}
