// The AI manager's chats about a run or a replay session: one turn at a time per chat, each turn
// waiting for its answer in the model-call queue.

#include "corvane_backtester/ui/ai/ai_manager.hpp"

#include <atomic>
#include <future>

#include "corvane_backtester/ui/ai/ai_manager_shared.hpp"

namespace corvane::ui {

using namespace ai_detail;
using common::ojson;

// Keeps one conversation per context id and lets a single turn of it run at a time. A turn first
// marks its id in `busy_chats`, then waits in the model-call queue, loads or creates the chat, and
// sends the message. The mark goes away before the caller gets the answer, or at once when the
// queue refuses the turn. Deletion checks the same set under the same mutex.
std::optional<ai::ChatSession> AIManager::get_chat(const std::string& context_id) const {
    return shared_->chats.load_chat(context_id);
}

ai::ChatSession AIManager::send_chat_message(const std::string& context_id, const std::string& text) {
    std::promise<ai::ChatSession> answer;
    std::future<ai::ChatSession> answered = answer.get_future();
    // Capturing the local promise by reference works because `get` below blocks until the callback
    // has filled it. A refusal throws from this call directly, before anything is queued.
    send_chat_message_async(context_id, text, [&answer](const Outcome<ai::ChatSession>& outcome) {
        try {
            answer.set_value(outcome());
        } catch (...) {
            answer.set_exception(std::current_exception());
        }
    });
    return answered.get();
}

void AIManager::send_chat_message_async(const std::string& context_id, const std::string& text,
                                        std::function<void(const Outcome<ai::ChatSession>&)> done) {
    // A null `open` makes a missing chat fall through to `new_chat`.
    send_chat_message_async(context_id, text, nullptr, std::move(done));
}

void AIManager::send_chat_message_async(const std::string& context_id, const std::string& text,
                                        std::function<ChatOpening()> open,
                                        std::function<void(const Outcome<ai::ChatSession>&)> done) {
    const std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard lock(shared->chats_mutex);
        if (!shared->busy_chats.insert(context_id).second) throw ChatBusyError(kChatBusyMessage);
    }
    // Let go before the answer leaves, so that a next turn sent on receipt finds the chat free.
    const auto released = std::make_shared<std::atomic<bool>>(false);
    // Erases the mark once only. After the first release another turn may have marked the same
    // chat, and a second erase would free that turn's mark.
    auto release = [shared, context_id, released] {
        if (released->exchange(true)) return;
        std::lock_guard lock(shared->chats_mutex);
        shared->busy_chats.erase(context_id);
    };
    auto turn = [shared, context_id, text, release, open = std::move(open), done = std::move(done)] {
        // The turn runs when `done` calls the outcome, so its errors are thrown inside `done`.
        done([&]() -> ai::ChatSession {
            struct ReleaseAtEnd {
                const decltype(release)& fn;
                ~ReleaseAtEnd() { fn(); }
            } at_end{release};
            std::optional<ai::ChatSession> chat = shared->chats.load_chat(context_id);
            if (!chat && open) {
                ChatOpening opening = open();
                chat = shared->chats.create_chat(context_id, opening.label, opening.system_context);
            }
            if (!chat) chat = shared->new_chat(context_id);
            return shared->chats.send_message(*chat, text, *shared->client, *shared->config->get(), std::nullopt,
                                              ai::CHAT_MAX_TOKENS);
        });
        // Frees the chat when `done` never called the outcome; otherwise it does nothing.
        release();
    };
    if (!shared->model_calls.submit(std::move(turn))) {
        release();
        throw ModelCallsBusyError(kModelCallsBusyMessage);
    }
}

void AIManager::delete_chat(const std::string& context_id) {
    // Held through the deletion, so no turn can mark the chat between the check and the delete.
    std::lock_guard lock(shared_->chats_mutex);
    if (shared_->busy_chats.count(context_id) > 0) throw ChatBusyError(kChatBusyMessage);
    shared_->chats.delete_chat(context_id);
}

}  // namespace corvane::ui
