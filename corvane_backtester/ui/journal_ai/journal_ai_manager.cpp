/*
 * Runs the AI features of the journal: coach chat, weekly reviews, plain-language search and
 * handing playbooks to the lab. The public methods are thin; the work sits in Shared, which joins
 * the journal store, the AI manager and the table of review jobs. A weekly review gets its own
 * thread and is polled by job id, while chat, search and clarification go through the AI manager
 * and answer by callback. Account ids are resolved first, so an absent id leads to the same data
 * as the default account's own id.
 */
#include "corvane_backtester/ui/journal_ai/journal_ai_manager.hpp"

#include <algorithm>
#include <span>

#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/journal_coach.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "corvane_backtester/journal/insights.hpp"
#include "corvane_backtester/journal/practice.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/job_table.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/journal/trade_filter_query.hpp"

namespace corvane::ui {

using common::ojson;
using common::UtcMicros;
using journal::TradeRecord;

namespace {

std::shared_ptr<spdlog::logger> journal_ai_log() {
    return logging::get_logger("corvane_backtester.ui.journal_ai_manager");
}

// The {id} mark is replaced in build_playbook_lab_config, which uses the found position unchecked;
// without the mark in this text, the replace call would throw std::out_of_range.
constexpr const char* kNoMarketMessage =
    "el Playbook {id} no declara un mercado y no se indicó un símbolo explícito -- indícalo para poder correr el "
    "Laboratorio IA";
constexpr const char* kDefaultLabTimeframe = "M15";

// State of one background review as the client polls it. It starts as "running" and ends as "done"
// with a result or as "error" with a text, so error and result are not both set.
struct WeeklyReviewJob {
    std::string review_id;
    std::string status = "running";
    std::optional<std::string> error;
    std::optional<ojson> result;

    // The four keys are present whatever the status, with null for what is not set yet.
    ojson to_json() const {
        ojson out;
        out["review_id"] = review_id;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["result"] = result ? *result : ojson(nullptr);
        return out;
    }
};

// Treats blank text like absent text. The text is returned as it came, with any surrounding spaces
// kept, because the stripped form serves just for the test.
std::optional<std::string> given_text(const std::optional<std::string>& text) {
    if (!text || common::strip(*text).empty()) return std::nullopt;
    return text;
}

ojson optional_number(const std::optional<double>& value) { return value ? ojson(*value) : ojson(nullptr); }

// The first ten characters of the ISO text are its YYYY-MM-DD part, so this is the date in UTC.
std::string date_text(UtcMicros t) { return common::iso_utc(t).substr(0, 10); }

ojson serialised(const std::vector<TradeRecord>& trades) {
    ojson out = ojson::array();
    for (const TradeRecord& t : trades) out.push_back(journal::to_dict(t));
    return out;
}

// A delta of two week values: null when either is, whole when both are.
ojson value_delta(const ojson& current, const ojson& previous, int digits) {
    if (!current.is_number() || !previous.is_number()) return nullptr;
    // Two whole values keep the difference whole: 7 against 9 trades gives -2, not -2.0. A mixed
    // pair falls through to the rounded floating-point branch.
    if (current.is_number_integer() && previous.is_number_integer()) {
        return current.get<long long>() - previous.get<long long>();
    }
    return common::py_round(current.get<double>() - previous.get<double>(), digits);
}

// What the trade list would refuse of a translated filter, said for the trader.
std::string refused_filter_message(const std::string& name, const std::string& value) {
    const std::string quoted = common::py_repr_str(value);
    if (name == "date_from" || name == "date_to") {
        return "La búsqueda traducida no se aplicó: el filtro " + name + " tiene " + quoted +
               ", que no es una fecha válida (AAAA-MM-DD). Reformula la consulta con fechas concretas.";
    }
    if (name == "result") {
        return "La búsqueda traducida no se aplicó: el filtro result tiene " + quoted +
               ", y solo admite win, loss o breakeven. Reformula la consulta.";
    }
    return "La búsqueda traducida no se aplicó: el filtro " + name + " tiene " + quoted +
           ", que la lista de operaciones no admite. Reformula la consulta.";
}

}  // namespace

// Chat key of an account. Reading, sending and deleting all build it here, which is what makes
// them reach the same conversation; changing the prefix would cut off chats stored under the old
// key.
std::string coach_context_id(const std::string& account_id) { return "journal:" + account_id; }

ReviewWeek review_week(const std::optional<std::string>& week_start, UtcMicros now) {
    // Floor division, unlike plain integer division, puts an instant before 1970 on the day it
    // belongs to. This day is used when no week_start is given.
    std::int64_t day = common::floor_div(now, common::kMicrosPerDay);
    if (week_start) {
        // Checked as a whole first; the date it starts with then picks the week as written.
        if (!common::parse_iso_instant(*week_start, common::OffsetRule::assume_utc)) {
            throw journal::JournalValueError(
                "week_start debe ser una fecha o una fecha y hora ISO 8601 (por ejemplo "
                "2025-03-12), no " +
                common::py_repr_str(*week_start));
        }
        // The date is taken from the text as written, not from the parsed instant.
        // "2025-03-10T00:30+02:00" is still Sunday 9 March in UTC, yet it selects the week of
        // Monday 10 March. The fixed positions rely on a text that begins YYYY-MM-DD.
        const std::string& text = *week_start;
        const int year = std::stoi(text.substr(0, 4));
        const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
        const unsigned dom = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
        day = common::days_from_civil(year, month, dom);
    }
    // 1970-01-01 was a Thursday: Monday is 0 after shifting by three days.
    const std::int64_t monday = day - common::floor_mod(day + 3, 7);
    // Worked example: 2025-03-12 is day 20159, and (20159 + 3) mod 7 is 2, so Monday is day 20157,
    // 10 March. The second bound is the following Monday, day 20164, and is itself outside the
    // week.
    return ReviewWeek{monday * common::kMicrosPerDay, (monday + 7) * common::kMicrosPerDay};
}

// Computes one week's figures. The count, the R sum and the plan compliance use trades that have a
// result; the execution score averages are given the full list. A figure without any data is null
// instead of 0, so "nothing recorded" stays distinct from a real zero.
ojson week_metrics(const std::vector<TradeRecord>& trades) {
    long long closed = 0;
    long long with_r = 0;
    double r_sum = 0.0;
    long long answered = 0;
    long long followed = 0;
    for (const TradeRecord& t : trades) {
        if (!journal::has_result(t)) continue;
        ++closed;
        // A closed trade without an R multiple still counts in trades_count but adds nothing to
        // the sum.
        if (t.r_multiple) {
            ++with_r;
            r_sum += *t.r_multiple;
        }
        // Unanswered trades stay out of the percentage. Any non-empty answer other than "yes"
        // counts as answered but not followed.
        if (t.followed_plan && !t.followed_plan->empty()) {
            ++answered;
            if (*t.followed_plan == "yes") ++followed;
        }
    }
    const std::span<const TradeRecord> all(trades);
    ojson out;
    out["trades_count"] = closed;
    out["result_r"] = with_r > 0 ? ojson(common::py_round(r_sum, 2)) : ojson(nullptr);
    out["execution_score"] = optional_number(journal::average_execution_score(all));
    // With 2 "yes" among 3 answered trades this gives 66.7, however many closed trades were left
    // unanswered. The test for 0 also guards the division.
    out["compliance_pct"] =
        answered > 0 ? ojson(common::py_round(static_cast<double>(followed) / static_cast<double>(answered) * 100.0, 1))
                     : ojson(nullptr);
    out["execution_score_breakdown"] = journal::average_execution_score_breakdown(all);
    return out;
}

ojson week_deltas(const ojson& current, const ojson& previous) {
    // Without a previous week the whole result is null, not an object of null deltas.
    if (previous.is_null()) return nullptr;
    ojson out;
    // A key missing on either side reads as null, and value_delta then makes its delta null.
    for (const char* key : {"trades_count", "result_r", "execution_score", "compliance_pct"}) {
        out[key] = value_delta(current.value(key, ojson(nullptr)), previous.value(key, ojson(nullptr)), 2);
    }
    const ojson now = current.value("execution_score_breakdown", ojson(nullptr));
    const ojson before = previous.value("execution_score_breakdown", ojson(nullptr));
    // The breakdown needs components on both sides; an empty object counts as no breakdown.
    if (!now.is_object() || !before.is_object() || now.empty() || before.empty()) {
        out["execution_score_breakdown"] = nullptr;
    } else {
        ojson components = ojson::object();
        for (const auto& [component, value] : now.items()) {
            const auto earlier = before.find(component);
            // A component that lacks a number in either week is left out, whereas the top-level
            // figures above keep their key with a null.
            if (earlier == before.end() || !value.is_number() || !earlier->is_number()) continue;
            components[component] = common::py_round(value.get<double>() - earlier->get<double>(), 1);
        }
        out["execution_score_breakdown"] = std::move(components);
    }
    return out;
}

// State used by the manager and its background work. Threads and callbacks hold it through a
// shared_ptr, so it stays alive until the last of them ends, even if the manager is destroyed
// earlier.
struct JournalAIManager::Shared {
    std::shared_ptr<JournalManager> journal;
    std::shared_ptr<AIManager> ai;
    JobTable<WeeklyReviewJob> reviews;

    // An empty id counts as absent and leads to the default account. An unknown id throws instead
    // of falling back, so a mistyped id cannot show another account's data.
    journal::Account account(const std::optional<std::string>& account_id) {
        if (account_id && !account_id->empty()) {
            auto found = journal->store().get_account(*account_id);
            if (!found) throw journal::JournalError(std::string(journal::kUnknownAccountPrefix) + *account_id);
            return std::move(*found);
        }
        return journal->store().ensure_default_account();
    }

    // The account's trades whose entry lies in [from, to); the store's bounds are inclusive.
    std::vector<TradeRecord> trades_entered(const std::string& account_id, UtcMicros from, UtcMicros to) {
        journal::TradeFilters filters;
        filters.account_id = account_id;
        filters.date_from = from;
        filters.date_to = to;
        std::vector<TradeRecord> trades = journal->store().list_trades(filters);
        // Drops a trade entered exactly at the upper bound. Without this, a trade at Monday 00:00
        // UTC would count in both the week it opens and the week before.
        std::erase_if(trades, [to](const TradeRecord& t) { return t.entry_time >= to; });
        return trades;
    }

    // Each playbook costs one store query and one analytics run. The query is given the playbook
    // id alone, with no account, so these rows are not narrowed by the account the coach talks
    // about.
    ojson playbook_rows() {
        ojson rows = ojson::array();
        for (const journal::Playbook& playbook : journal->store().list_playbooks()) {
            const std::vector<TradeRecord> linked = journal->store().trades_for_playbook(playbook.id);
            const ojson analytics = journal::compute_trade_analytics(linked);
            ojson row;
            row["id"] = playbook.id;
            row["name"] = playbook.name;
            row["status"] = playbook.status;
            row["trades"] = linked.size();
            row["profit_factor"] = analytics.value("profit_factor", ojson(nullptr));
            row["win_rate"] = analytics.value("win_rate", ojson(nullptr));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Builds the coach's background text from the account's entire trade list, with no date limit.
    // It queries the store and recomputes the figures on each call, so the text reflects the
    // trades at that moment and its cost grows with the history.
    std::string coach_system_context(const journal::Account& account) {
        journal::TradeFilters filters;
        filters.account_id = account.id;
        const std::vector<TradeRecord> trades = journal->store().list_trades(filters);
        ai::JournalCoachInput input;
        input.account_id = account.id;
        input.account_name = account.name;
        input.trades = serialised(trades);
        input.performance = journal::compute_trade_analytics(trades);
        input.execution_score = optional_number(journal::average_execution_score(trades));
        input.execution_score_breakdown = journal::average_execution_score_breakdown(trades);
        input.insight_report = journal::build_insights_report(trades, journal->get_insight_config());
        input.playbook_rows = playbook_rows();
        return ai::build_chat_system_context(ai::build_journal_coach_context(input));
    }

    ojson translate(const std::string& query) {
        // Sorting works on this local copy, so the configured symbol list keeps its own order.
        std::vector<std::string> symbols = config::load_symbols()->symbols();
        std::sort(symbols.begin(), symbols.end());
        const ai::NaturalLanguageSearchResult result =
            ai::translate_natural_language_query(query, symbols, *ai->client(), *ai->config());
        const ojson filters = result.filters.to_query_filters();
        // The trader applies these to the trade list: what it would refuse is refused now.
        try {
            // Run for its checks alone; the parsed filters are discarded. The lookup serves the
            // translated JSON where the route would serve the query string, so both go through the
            // same rules.
            parse_trade_filters([&filters](const char* name) -> std::optional<std::string> {
                const auto it = filters.find(name);
                if (it == filters.end()) return std::nullopt;
                // Expects a JSON string. Another type would raise the JSON library's own error,
                // which the catch below does not handle.
                return it->get<std::string>();
            });
        } catch (const http::RequestValidationError& refused) {
            std::vector<http::ValidationProblem> problems;
            // Rewrites each problem for a caller who sent a sentence, not query parameters:
            // ["query", "date_from"] becomes ["filters", "date_from"], with a message for the
            // trader. A location without a field name falls back to "filters".
            for (const http::ValidationProblem& problem : refused.problems()) {
                const std::string name =
                    problem.loc.size() > 1 && std::holds_alternative<std::string>(problem.loc.back())
                        ? std::get<std::string>(problem.loc.back())
                        : std::string("filters");
                const std::string value = filters.value(name, std::string());
                problems.push_back(http::ValidationProblem{{std::string("filters"), name},
                                                           refused_filter_message(name, value),
                                                           "value_error",
                                                           ojson(value),
                                                           {}});
            }
            throw http::RequestValidationError(std::move(problems));
        }
        ojson out;
        out["filters"] = filters;
        out["raw_filters"] = result.filters.to_dict();
        out["explanation"] = result.explanation;
        return out;
    }

    // Builds, narrates and stores one review; runs on the review's own thread. The figures are
    // computed before the model is asked and saved whether or not it answers. Errors other than an
    // AIError leave through the caller; if they come before the store call, nothing is saved.
    ojson run_weekly_review(const std::string& review_id, const std::optional<std::string>& account_id,
                            const std::optional<std::string>& week_start) {
        const journal::Account owner = account(account_id);
        const ReviewWeek week = review_week(week_start);
        const std::vector<TradeRecord> current_trades = trades_entered(owner.id, week.monday, week.next_monday);
        const UtcMicros previous_monday = week.monday - 7 * common::kMicrosPerDay;
        const std::vector<TradeRecord> previous_trades = trades_entered(owner.id, previous_monday, week.monday);

        const ojson current = week_metrics(current_trades);
        // An empty previous week gives null and so null deltas. A week holding nothing but trades
        // without a result is not empty: it gives a trades_count of 0 to compare with.
        const ojson previous = previous_trades.empty() ? ojson(nullptr) : week_metrics(previous_trades);
        const ojson deltas = week_deltas(current, previous);

        // The insights are drawn from the account's whole history, not from this week.
        journal::TradeFilters all_filters;
        all_filters.account_id = owner.id;
        const std::vector<TradeRecord> all = journal->store().list_trades(all_filters);
        const ojson report = journal::build_insights_report(all, journal->get_insight_config());
        const ojson insights = report.value("insights", ojson::array());
        // Takes the first insight as the report orders them, or null when there are none.
        const ojson top_insight = insights.is_array() && !insights.empty() ? insights.front() : ojson(nullptr);

        ai::WeeklyReviewInput input;
        input.account_name = owner.name;
        input.week_start = date_text(week.monday);
        input.week_end = date_text(week.stored_end());
        input.current = current;
        input.previous = previous;
        input.deltas = deltas;
        input.week_trades = serialised(current_trades);
        input.top_insight = top_insight;
        const ojson context = ai::build_weekly_review_context(input);

        journal::WeeklyReview review;
        review.id = journal::new_id();
        review.account_id = owner.id;
        review.week_start = week.monday;
        review.week_end = week.stored_end();
        // The stored figures are read back from the same JSON that goes into the model's context,
        // so the saved numbers and the narrated ones agree.
        review.trades_count = current["trades_count"].get<long long>();
        const auto number_of = [&current](const char* key) -> journal::OptNumber {
            const ojson& v = current[key];
            return v.is_number() ? journal::OptNumber(v.get<double>()) : std::nullopt;
        };
        review.result_r = number_of("result_r");
        review.execution_score = number_of("execution_score");
        review.compliance_pct = number_of("compliance_pct");
        bool ai_available = false;
        // An AIError is logged and the review continues without its narrative. The text fields are
        // filled after the call has returned, so a failed call leaves them unset and ai_available
        // false.
        try {
            const ai::WeeklyReviewNarrative narrative =
                ai::generate_weekly_review_narrative(context, *ai->client(), *ai->config());
            review.strength = narrative.strength_title + ". " + narrative.strength_detail;
            review.weakness = narrative.weakness_title + ". " + narrative.weakness_detail;
            review.objective = narrative.objective;
            review.ai_narrative = narrative.narrative;
            ai_available = true;
        } catch (const ai::AIError& error) {
            journal_ai_log()->warn("weekly review {}: narrativa IA no disponible ({})", review_id, error.what());
        }
        review.created_at = common::now_utc();
        const journal::WeeklyReview stored = journal->store().create_weekly_review(review);
        ojson result = journal::to_dict(stored);
        // The deltas and the AI flag are added to this answer alone. They are not set on the
        // stored review, so list_weekly_reviews does not fill them in.
        result["deltas"] = deltas;
        result["ai_available"] = ai_available;
        return result;
    }
};

JournalAIManager::JournalAIManager(std::shared_ptr<JournalManager> journal, std::shared_ptr<AIManager> ai)
    : shared_(std::make_shared<Shared>()) {
    shared_->journal = std::move(journal);
    shared_->ai = std::move(ai);
}

// Does not wait for running reviews; their threads keep Shared alive. Call wait_idle first when
// they must have finished.
JournalAIManager::~JournalAIManager() = default;

journal::Account JournalAIManager::resolve_account(const std::optional<std::string>& account_id) {
    return shared_->account(account_id);
}

std::optional<ai::ChatSession> JournalAIManager::get_coach_chat(const std::optional<std::string>& account_id) {
    return shared_->ai->get_chat(coach_context_id(resolve_account(account_id).id));
}

std::string JournalAIManager::coach_system_context(const journal::Account& account) {
    return shared_->coach_system_context(account);
}

void JournalAIManager::send_coach_message_async(const std::optional<std::string>& account_id, const std::string& text,
                                                std::function<void(const Outcome<ai::ChatSession>&)> done) {
    // Resolved on the calling thread, so an unknown account throws from this method and does not
    // arrive through done.
    const journal::Account owner = resolve_account(account_id);
    // Wraps the costly context in a callable, so it is not built here. The captures are by value
    // because the callable may outlive this call.
    auto open = [shared = shared_, owner] { return ChatOpening{owner.name, shared->coach_system_context(owner)}; };
    shared_->ai->send_chat_message_async(coach_context_id(owner.id), text, std::move(open), std::move(done));
}

void JournalAIManager::delete_coach_chat(const std::optional<std::string>& account_id) {
    shared_->ai->delete_chat(coach_context_id(resolve_account(account_id).id));
}

// Starts a review in the background and returns its job id at once. An unknown account or a bad
// week_start is not thrown here: it shows up later as the job's "error" status.
std::string JournalAIManager::launch_weekly_review(const std::optional<std::string>& account_id,
                                                   const std::optional<std::string>& week_start) {
    const std::string id = "wr-" + common::random_hex12();
    WeeklyReviewJob record;
    record.review_id = id;
    const std::shared_ptr<Shared> shared = shared_;
    // The job is entered before the thread starts. Otherwise a quick thread could try to update an
    // entry that does not exist yet.
    shared->reviews.begin(id, std::move(record));
    try {
        logging::start_daemon_thread("journal-" + id, [shared, id, account_id, week_start] {
            try {
                ojson result = shared->run_weekly_review(id, account_id, week_start);
                shared->reviews.update(id, [&result](WeeklyReviewJob& r) {
                    r.status = "done";
                    r.result = std::move(result);
                });
            } catch (...) {
                const auto error = std::current_exception();
                logging::log_exception(*journal_ai_log(), spdlog::level::err,
                                       "weekly review " + id + ": fallo en segundo plano", error);
                const std::string text = logging::exception_text(error);
                shared->reviews.update(id, [&text](WeeklyReviewJob& r) {
                    r.status = "error";
                    r.error = text;
                });
            }
            // Comes after the final status on both paths, so that a job is not counted as finished
            // while it still reads "running".
            shared->reviews.job_finished();
        });
    } catch (...) {
        // No thread exists to finish this job, so the entry is given up here; it would otherwise
        // stay "running".
        shared->reviews.abandon(id);
        throw;
    }
    return id;
}

// Expects the "wr-" id from launch_weekly_review. The stored review has a different id of its own,
// so an id from list_weekly_reviews does not name a job here.
ojson JournalAIManager::weekly_review_status(const std::string& review_id) const {
    if (auto record = shared_->reviews.find(review_id)) return record->to_json();
    throw WeeklyReviewNotFoundError("revisión semanal desconocida: " + review_id);
}

ojson JournalAIManager::list_weekly_reviews(const std::optional<std::string>& account_id) {
    const journal::Account owner = resolve_account(account_id);
    ojson out = ojson::array();
    for (const journal::WeeklyReview& review : shared_->journal->store().list_weekly_reviews(owner.id)) {
        out.push_back(journal::to_dict(review));
    }
    return out;
}

// The translation is handed to done inside a callable rather than run beforehand, so a failing
// translation does not keep done from being called. The inner lambda refers to the task's own
// captures, so done must not keep it for later.
void JournalAIManager::translate_search_async(const std::string& query,
                                              std::function<void(const Outcome<ojson>&)> done) {
    shared_->ai->submit_model_call(
        [shared = shared_, query, done = std::move(done)] { done([&]() { return shared->translate(query); }); });
}

void JournalAIManager::clarify_playbook_for_lab_async(const std::string& playbook_id,
                                                      std::function<void(const Outcome<ojson>&)> done) {
    // Read on the calling thread: a failed lookup reaches the caller directly, and the model call
    // works on this snapshot even if the playbook is edited meanwhile.
    ojson playbook = shared_->journal->get_playbook(playbook_id);
    shared_->ai->submit_model_call([shared = shared_, playbook = std::move(playbook), done = std::move(done)] {
        done([&]() {
            return ai::clarify_playbook_rules(playbook, *shared->ai->client(), *shared->ai->config()).to_dict();
        });
    });
}

// Merges the request with the playbook into a lab configuration without launching it. Explicit
// settings win over the playbook's own fields. The date ranges are copied unchecked;
// send_playbook_to_lab checks them.
ai::lab::LabExperimentConfig JournalAIManager::build_playbook_lab_config(const std::string& playbook_id,
                                                                         const PlaybookLabSettings& settings) {
    const ojson playbook = shared_->journal->get_playbook(playbook_id);
    // A field that is missing, not a string or blank counts as not given, so the next fallback
    // applies.
    const auto stored_text = [&playbook](const char* key) -> std::optional<std::string> {
        const auto it = playbook.find(key);
        if (it == playbook.end() || !it->is_string()) return std::nullopt;
        return given_text(it->get<std::string>());
    };
    ai::lab::LabExperimentConfig config;
    // A blank symbol in the settings does not hide the playbook's market; the symbol is refused
    // just when both are blank or missing.
    const auto symbol = given_text(settings.symbol) ? settings.symbol : stored_text("market");
    if (!symbol) {
        std::string message = kNoMarketMessage;
        message.replace(message.find("{id}"), 4, playbook_id);
        throw journal::PlaybookNotFoundError(message);
    }
    config.symbol = *symbol;
    // Settings first, then the playbook, then the default: a blank setting with "H1" in the
    // playbook gives H1, and with neither it gives M15.
    config.timeframe = given_text(settings.timeframe).value_or(stored_text("timeframe").value_or(kDefaultLabTimeframe));
    config.is_start = settings.is_start;
    config.is_end = settings.is_end;
    config.oos_start = settings.oos_start;
    config.oos_end = settings.oos_end;
    config.thesis = journal::build_thesis_from_playbook(playbook, settings.clarification_answers);
    // When unset, the configuration keeps its own default number of iterations.
    if (settings.max_iterations) config.max_iterations = *settings.max_iterations;
    config.origin_playbook_id = playbook_id;
    return config;
}

std::string JournalAIManager::send_playbook_to_lab(const std::string& playbook_id,
                                                   const PlaybookLabSettings& settings) {
    const ai::lab::LabExperimentConfig config = build_playbook_lab_config(playbook_id, settings);
    // The code lab's own launch rules, its date checks above all: the out-of-sample range must stay
    // unseen while the model iterates, whichever way the experiment is launched.
    const std::vector<std::string> broken = ai::lab::lab_config_problems(config);
    if (!broken.empty()) {
        std::vector<http::ValidationProblem> problems;
        for (const std::string& text : broken) {
            // The part before the first ": " names the field. "oos_start: too early" becomes the
            // location ["body", "oos_start"] with the message "Value error, too early". A text
            // without that separator is reported on the body as a whole.
            const auto colon = text.find(": ");
            http::Loc loc{std::string("body")};
            std::string message = text;
            if (colon != std::string::npos) {
                loc.emplace_back(text.substr(0, colon));
                message = text.substr(colon + 2);
            }
            problems.push_back(
                http::ValidationProblem{std::move(loc), "Value error, " + message, "value_error", std::nullopt, {}});
        }
        throw http::RequestValidationError(std::move(problems));
    }
    // Reached when no rule was broken, so a refused configuration starts no experiment.
    return shared_->ai->launch_lab_experiment(config);
}

// Covers the weekly reviews alone. Chat, search and clarification calls run through the AI manager
// and are not in this job table.
void JournalAIManager::wait_idle() const { shared_->reviews.wait_idle(); }

}  // namespace corvane::ui
