#pragma once

// Persisted conversations with the deep model about one thing (a run, a replay session, a
// journal account). The context is fixed into the system prompt when the chat is created; each
// turn sends that prompt and the whole history. One file per context under chats/.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/ai/ai_settings.hpp"
#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

inline constexpr int CHAT_MAX_TOKENS = 4000;
// What one chat may hold: each turn resends the whole history, so an unbounded one would cost
// more on every message until the budget or the model's window stops it without a word.
inline constexpr std::size_t MAX_CHAT_MESSAGE_CHARS = 20000;
inline constexpr std::size_t MAX_CHAT_MESSAGES = 200;
inline constexpr std::size_t MAX_CHAT_HISTORY_CHARS = 300000;
// A reply of 4000 tokens is shorter; a longer one is cut with a note before it is stored.
inline constexpr std::size_t MAX_CHAT_REPLY_CHARS = 20000;

// A chat that cannot take another turn (409).
class ChatFullError : public common::ConflictError {
public:
    using ConflictError::ConflictError;
};

// A message that no chat accepts (400).
class ChatMessageTooLongError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

struct ChatMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
    std::string timestamp;
};

struct ChatSession {
    std::string context_id;
    std::string context_label;
    std::string system_context;
    std::vector<ChatMessage> messages;
    std::string created_at;
    std::string updated_at;

    common::ojson to_dict() const;
    // nullopt when the object is not a chat.
    static std::optional<ChatSession> from_dict(const common::ojson& data);
};

// The context id with "/", ":" and "\" replaced by "_"; nullopt when that is no plain file name.
std::optional<std::string> chat_file_id(const std::string& context_id);

class ChatStore {
public:
    explicit ChatStore(std::filesystem::path ai_root) : ai_root_(std::move(ai_root)) {}

    ChatSession create_chat(const std::string& context_id, const std::string& label,
                            const std::string& system_context) const;
    // nullopt when the file is missing, unreadable or no chat.
    std::optional<ChatSession> load_chat(const std::string& context_id) const;
    // Atomic write; answers the path.
    std::filesystem::path save_chat(const ChatSession& chat) const;
    void delete_chat(const std::string& context_id) const;

    // One turn; on any failure neither the chat nor its file changes.
    ChatSession send_message(const ChatSession& chat, const std::string& text, const AIClient& client,
                             const AIConfig& config, const std::optional<std::string>& model = std::nullopt,
                             int max_tokens = CHAT_MAX_TOKENS) const;

private:
    std::optional<std::filesystem::path> chat_path(const std::string& context_id) const;

    std::filesystem::path ai_root_;
};

}  // namespace corvane::ai
