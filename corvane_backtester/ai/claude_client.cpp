/*
 * Sends one request to the Messages API and turns the answer into text or parsed JSON plus its
 * token usage. Both public calls go through call(), which checks the budget, fetches the key,
 * sends the body, and maps transport and status failures to exceptions before it reads the
 * message. A model that refuses adaptive thinking is retried once without it and remembered in a
 * registry shared by the whole process under its own lock. Tokens are recorded as soon as the
 * usage is known, before the content is judged.
 */
#include "corvane_backtester/ai/claude_client.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ai {

namespace {

using common::ojson;

// Searched for as a fragment of the error text, since status 400 alone also covers other bad
// requests that must not trigger the retry.
constexpr std::string_view kAdaptiveRefusal = "adaptive thinking is not supported";

std::shared_ptr<spdlog::logger> client_log() { return logging::get_logger("corvane_backtester.ai.client"); }

// Models that answered 400 to adaptive thinking, for the whole process and every client.
struct NoThinkingModels {
    std::mutex mutex;
    std::set<std::string, std::less<>> models;
};

NoThinkingModels& no_thinking_models() {
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive together.
    static NoThinkingModels registry;
    return registry;
}

bool lacks_thinking(const std::string& model) {
    auto& registry = no_thinking_models();
    std::lock_guard lock(registry.mutex);
    return registry.models.count(model) > 0;
}

void remember_lacks_thinking(const std::string& model) {
    auto& registry = no_thinking_models();
    std::lock_guard lock(registry.mutex);
    registry.models.insert(model);
}

// Answers come from outside: parsed with bounds, so no nesting can exhaust a thread's stack.
constexpr std::size_t kMaxAnswerDepth = 256;
constexpr std::size_t kMaxAnswerKeys = 100000;

// Malformed text and text beyond the bounds both end as nullopt, which leaves each caller to raise
// the error that fits its own answer.
std::optional<ojson> parse_bounded(const std::string& text) {
    try {
        return common::parse_ordered(text, kMaxAnswerDepth, kMaxAnswerKeys);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A whole count of the answer's usage, at least 0 and at most what the budget can add.
std::int64_t usage_count(const ojson& usage, const char* key) {
    const auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_integer()) return 0;
    // The unsigned case is handled first because a count above the signed 64-bit maximum would
    // turn negative when read as signed; it is clamped to that maximum instead. Negative counts
    // take the last line and become 0, and a fraction such as 12.5 has already given 0 above.
    if (it->is_number_unsigned()) {
        const std::uint64_t count = it->get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(std::min(count, kMax));
    }
    return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
}

ojson request_body(const std::string& model, const std::string& system, const ojson& messages, const ojson* schema,
                   int max_tokens, bool with_thinking) {
    ojson body;
    body["model"] = model;
    body["max_tokens"] = max_tokens;
    body["system"] = system;
    body["messages"] = messages;
    if (with_thinking) body["thinking"] = ojson{{"type", "adaptive"}};
    if (schema != nullptr)
        body["output_config"] = ojson{{"format", ojson{{"type", "json_schema"}, {"schema", *schema}}}};
    return body;
}

// A failed answer as its AIError; the adaptive-thinking refusal is told apart by the caller.
[[noreturn]] void raise_status(long status, const std::string& body, const std::string& api_key) {
    if (status == 401) throw AIAuthenticationError();
    if (status == 429) throw AIRateLimitError();
    throw AIError(std::string(API_ERROR_PREFIX) + api_error_text(status, body, api_key));
}

}  // namespace

bool model_lacks_adaptive_thinking(const std::string& model) { return lacks_thinking(model); }

AIClient::AIClient(std::shared_ptr<SessionBudget> budget, ApiKeySource key_source, TransportTimeouts timeouts)
    : budget_(std::move(budget)), key_source_(std::move(key_source)), timeouts_(timeouts) {
    // An empty std::function would throw when called, so a client built without a source gets the
    // credential store here.
    if (!key_source_) key_source_ = [] { return get_api_key(); };
}

std::pair<std::string, Usage> AIClient::complete_text(const std::string& model, const std::string& system,
                                                      const ojson& messages, int max_tokens) const {
    return call(model, system, messages, nullptr, max_tokens);
}

std::pair<ojson, Usage> AIClient::complete_structured(const std::string& model, const std::string& system,
                                                      const ojson& messages, const ojson& schema,
                                                      int max_tokens) const {
    auto [text, usage] = call(model, system, messages, &schema, max_tokens);
    // An answer without text is read as an empty object, so the caller sees missing fields rather
    // than a JSON error.
    if (text.empty()) text = "{}";
    std::optional<ojson> parsed = parse_bounded(text);
    if (!parsed) throw AIError(std::string(STRUCTURED_NOT_JSON_MESSAGE));
    return {std::move(*parsed), std::move(usage)};
}

std::pair<std::string, Usage> AIClient::call(const std::string& model, const std::string& system, const ojson& messages,
                                             const ojson* schema, int max_tokens) const {
    // The budget comes first: a spent one stops the call before the key is even read.
    budget_->ensure_available();
    std::optional<std::string> key = key_source_();
    if (!key || key->empty()) throw NoApiKeyError();
    // Refused before anything is sent: such a key could forge headers.
    if (has_control_character(*key)) throw AIAuthenticationError();

    bool with_thinking = !lacks_thinking(model);
    common::HttpAnswer answer;
    // Runs at most twice. A first 400 that names adaptive thinking records the model, drops the
    // thinking field and sends again; the attempt == 0 test makes any second answer final. Later
    // calls for that model start without the field and need one request.
    for (int attempt = 0;; ++attempt) {
        const ojson body = request_body(model, system, messages, schema, max_tokens, with_thinking);
        answer = common::perform(messages_call(*key, common::dump_tight(body), timeouts_));
        if (answer.no_handle)
            throw AIError(std::string(UNEXPECTED_ERROR_PREFIX) + "no se pudo iniciar el cliente HTTP");
        if (answer.too_large) throw AIError(std::string(UNEXPECTED_ERROR_PREFIX) + "respuesta demasiado grande");
        if (!answer.transport_ok) {
            // The transport's own words only: the request (and its key) is never logged.
            client_log()->warn("llamada a la API sin respuesta: {}", mask_api_keys(answer.transport_error, *key));
            throw AIConnectionError();
        }
        if (answer.status == 400 && with_thinking && attempt == 0 &&
            api_error_text(answer.status, answer.body, *key).find(kAdaptiveRefusal) != std::string::npos) {
            remember_lacks_thinking(model);
            with_thinking = false;
            continue;
        }
        break;
    }
    if (answer.status < 200 || answer.status >= 300) raise_status(answer.status, answer.body, *key);

    // Text that is not JSON becomes a null value here, so it fails the object test below together
    // with valid JSON of another type.
    const ojson message = parse_bounded(answer.body).value_or(ojson());
    if (!message.is_object()) {
        throw AIError(std::string(UNEXPECTED_ERROR_PREFIX) + "la respuesta de la API no es un mensaje JSON");
    }
    Usage usage;
    if (const auto it = message.find("usage"); it != message.end() && it->is_object()) usage.raw = *it;
    usage.input_tokens = usage_count(usage.raw, "input_tokens");
    usage.output_tokens = usage_count(usage.raw, "output_tokens");
    // Recorded before the refusal test, because a refused answer has used tokens too. Without a
    // usage object both counts are 0.
    budget_->record(usage.input_tokens, usage.output_tokens);

    const auto stop = message.find("stop_reason");
    if (stop != message.end() && stop->is_string() && stop->get<std::string>() == "refusal") throw AIRefusalError();

    std::string text;
    if (const auto content = message.find("content"); content != message.end() && content->is_array()) {
        // Takes the first text block and ignores later ones. Blocks of other types, such as the
        // thinking that can precede the answer, are skipped; if no text block is found the result
        // is an empty string.
        for (const ojson& block : *content) {
            if (!block.is_object()) continue;
            const auto type = block.find("type");
            const auto value = block.find("text");
            if (type != block.end() && *type == "text" && value != block.end() && value->is_string()) {
                text = value->get<std::string>();
                break;
            }
        }
    }
    return {std::move(text), std::move(usage)};
}

}  // namespace corvane::ai
