/*
 * Keeps each conversation as one JSON file per context under the store's root and runs single
 * turns on it. A context id is first turned into a file name; an id that gives none loads as no
 * chat, deletes nothing and makes a save throw. Loading accepts a record only when its fields are
 * present with the right types. A turn checks the size limits, sends the system prompt with the
 * whole history, and saves a copy extended by question and answer, so nothing is written before
 * the reply has arrived.
 */
#include "corvane_backtester/ai/chats.hpp"

#include <system_error>

#include "corvane_backtester/ai/structured_outputs.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;
using common::ojson;

namespace {

std::string now_text() { return common::iso_utc(common::now_utc()); }

// A missing key and a value that is not a string give the same nullopt, so from_dict can refuse
// both with one test.
std::optional<std::string> text_field(const ojson& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

ojson ChatSession::to_dict() const {
    ojson list = ojson::array();
    for (const ChatMessage& m : messages) {
        list.push_back(ojson{{"role", m.role}, {"content", m.content}, {"timestamp", m.timestamp}});
    }
    ojson out;
    out["context_id"] = context_id;
    out["context_label"] = context_label;
    out["system_context"] = system_context;
    out["messages"] = std::move(list);
    out["created_at"] = created_at;
    out["updated_at"] = updated_at;
    return out;
}

// All or nothing: one message without its three strings rejects the whole chat, because a history
// with a gap would be resent to the model as if it were complete. An empty messages array is
// accepted and unknown keys are ignored.
std::optional<ChatSession> ChatSession::from_dict(const ojson& data) {
    if (!data.is_object()) return std::nullopt;
    ChatSession chat;
    auto id = text_field(data, "context_id");
    auto label = text_field(data, "context_label");
    auto system = text_field(data, "system_context");
    auto created = text_field(data, "created_at");
    auto updated = text_field(data, "updated_at");
    const auto messages = data.find("messages");
    if (!id || !label || !system || !created || !updated || messages == data.end() || !messages->is_array()) {
        return std::nullopt;
    }
    for (const ojson& m : *messages) {
        if (!m.is_object()) return std::nullopt;
        auto role = text_field(m, "role");
        auto content = text_field(m, "content");
        auto timestamp = text_field(m, "timestamp");
        if (!role || !content || !timestamp) return std::nullopt;
        chat.messages.push_back({std::move(*role), std::move(*content), std::move(*timestamp)});
    }
    chat.context_id = std::move(*id);
    chat.context_label = std::move(*label);
    chat.system_context = std::move(*system);
    chat.created_at = std::move(*created);
    chat.updated_at = std::move(*updated);
    return chat;
}

// For example, "run:7/a" becomes "run_7_a". The name check runs on the replaced text, so
// separators alone do not make an id invalid.
std::optional<std::string> chat_file_id(const std::string& context_id) {
    std::string id = context_id;
    for (char& c : id) {
        if (c == '/' || c == ':' || c == '\\') c = '_';
    }
    if (!common::is_plain_name(id)) return std::nullopt;
    return id;
}

std::optional<fs::path> ChatStore::chat_path(const std::string& context_id) const {
    const auto id = chat_file_id(context_id);
    if (!id) return std::nullopt;
    return ai_root_ / "chats" / (*id + ".json");
}

ChatSession ChatStore::create_chat(const std::string& context_id, const std::string& label,
                                   const std::string& system_context) const {
    ChatSession chat;
    chat.context_id = context_id;
    chat.context_label = label;
    chat.system_context = system_context;
    chat.created_at = now_text();
    chat.updated_at = chat.created_at;
    return chat;
}

std::optional<ChatSession> ChatStore::load_chat(const std::string& context_id) const {
    const auto path = chat_path(context_id);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    try {
        // With exceptions switched off, malformed JSON comes back as a discarded value and is
        // tested below; the surrounding catch is for failures of reading the file.
        const ojson data = ojson::parse(common::read_file(*path), nullptr, false);
        if (data.is_discarded()) return std::nullopt;
        return ChatSession::from_dict(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path ChatStore::save_chat(const ChatSession& chat) const {
    const auto path = chat_path(chat.context_id);
    if (!path) throw common::BadInputError("context_id no válido para un chat: " + chat.context_id);
    common::write_file_atomic(*path, common::dump_pretty(chat.to_dict(), false));
    return *path;
}

void ChatStore::delete_chat(const std::string& context_id) const {
    const auto path = chat_path(context_id);
    if (!path) return;
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, so deleting a chat that has no
    // file, or one that cannot be removed, returns quietly.
    fs::remove(*path, ec);
}

ChatSession ChatStore::send_message(const ChatSession& chat, const std::string& text, const AIClient& client,
                                    const AIConfig& config, const std::optional<std::string>& model,
                                    int max_tokens) const {
    if (common::code_point_length(text) > MAX_CHAT_MESSAGE_CHARS) {
        throw ChatMessageTooLongError("El mensaje supera el máximo de " + std::to_string(MAX_CHAT_MESSAGE_CHARS) +
                                      " caracteres.");
    }
    std::size_t history = common::code_point_length(text);
    for (const ChatMessage& m : chat.messages) history += common::code_point_length(m.content);
    // The 2 stands for the question and its answer: 198 stored messages still allow a turn, 199 do
    // not. The new text is already in the history count, but the coming reply is not, as its
    // length is unknown here.
    if (chat.messages.size() + 2 > MAX_CHAT_MESSAGES || history > MAX_CHAT_HISTORY_CHARS) {
        throw ChatFullError("Esta conversación llegó a su tamaño máximo. Bórrala para empezar una nueva.");
    }

    const ChatMessage question{"user", text, now_text()};
    ojson messages = ojson::array();
    // Only role and content go to the API; the timestamp is kept for the stored chat.
    for (const ChatMessage& m : chat.messages) messages.push_back(ojson{{"role", m.role}, {"content", m.content}});
    messages.push_back(ojson{{"role", question.role}, {"content", question.content}});
    auto [reply, usage] =
        client.complete_text(model.value_or(config.deep_model), chat.system_context, messages, max_tokens);

    // The turn is built on a copy, so an exception from the call above or the save below leaves
    // the caller's chat as it was.
    ChatSession updated = chat;
    updated.messages.push_back(question);
    updated.messages.push_back({"assistant", bound_model_text(reply, MAX_CHAT_REPLY_CHARS), now_text()});
    updated.updated_at = now_text();
    save_chat(updated);
    return updated;
}

}  // namespace corvane::ai
