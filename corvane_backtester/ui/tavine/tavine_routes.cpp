/*
 * Registers the HTTP routes under /api/tavine-lab that create campaigns, move them through their
 * states and work on their proposals, candidates, backtests and holdout. Handlers ask AppState for
 * the lab manager at each request, call it and return the result as JSON. Where lab errors are to
 * become HTTP statuses, the call runs inside with_tavine_errors with a mask chosen for that route.
 * Two routes wait for a model, so they queue the work on the AI manager and answer later through a
 * deferred reply.
 */
#include "corvane_backtester/ui/tavine/tavine_routes.hpp"

#include "corvane_backtester/ai/tavine/errors.hpp"
#include "corvane_backtester/ai/tavine/manager.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/tavine/tavine_schemas.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;
namespace tavine = ai::tavine;

namespace {

constexpr int kStatusCreated = 201;

// Which lab errors a route answers itself; any other reaches the application's handler.
enum TavineErrorMap : unsigned {
    // One bit each, so a route joins them with "|". For example 1 | 2 = 3 maps not-found and state
    // errors, while 3 & (4 | 8) = 0 lets a proposal error pass on.
    kMapNotFound = 1u << 0,  // 404
    kMapState = 1u << 1,     // 409
    kMapProposal = 1u << 2,  // 422
    kMapEveryLab = 1u << 3,  // every other lab error 422
};

// A damaged file is never answered as the caller's fault; the more specific mapping wins.
template <class F>
auto with_tavine_errors(unsigned map, F&& work) -> decltype(work()) {
    // Clauses are tried from the top, so TavineLabError has to stay last: placed earlier it would
    // take any type derived from it before that type's own clause.
    try {
        return work();
    } catch (const tavine::TavineLabFileError&) {
        // Passed on whatever the mask says, even with kMapEveryLab. The holdout route relies on
        // this to see the file error itself.
        throw;
    } catch (const tavine::TavineLabNotFoundError& e) {
        if (map & kMapNotFound) throw http::HttpError(404, e.what());
        // Reached when the route did not ask for 404. Creating a campaign maps with kMapEveryLab
        // alone, so a not-found error there answers 422.
        if (map & kMapEveryLab) throw http::HttpError(422, e.what());
        throw;
    } catch (const tavine::TavineLabStateError& e) {
        if (map & kMapState) throw http::HttpError(409, e.what());
        if (map & kMapEveryLab) throw http::HttpError(422, e.what());
        throw;
    } catch (const tavine::TavineLabProposalError& e) {
        // Both bits lead to the same status, so one test is enough here.
        if (map & (kMapProposal | kMapEveryLab)) throw http::HttpError(422, e.what());
        throw;
    } catch (const tavine::TavineLabError& e) {
        if (map & kMapEveryLab) throw http::HttpError(422, e.what());
        throw;
    }
}

// The `limit` query of the population and generation routes, from 1 to 16, default 4.
std::size_t population_limit_of(const Request& request) {
    const auto text = request.query_param("limit");
    if (!text) return tavine::DEFAULT_POPULATION_LIMIT;
    const auto value = common::parse_py_int(*text);
    if (!value) {
        std::vector<http::ValidationProblem> problems;
        http::query_problem(problems, "limit", "Input should be a valid integer, unable to parse string as an integer",
                            "int_parsing", *text);
        // The lines below read the value without another test, so this call has to throw for the
        // problem just added.
        http::raise_if_any(problems);
    }
    // Checked before the cast, since a negative number would turn into a huge size_t. 1 and 16
    // pass, 0 and 17 are refused.
    if (*value < 1 || *value > 16) throw http::HttpError(422, "limit debe estar entre 1 y 16.");
    return static_cast<std::size_t>(*value);
}

// Starting from array() makes an empty vector answer [] rather than null.
ojson json_list(const std::vector<ojson>& items) {
    ojson out = ojson::array();
    for (const ojson& item : items) out.push_back(item);
    return out;
}

// The returned shared pointer keeps the manager alive for the length of the caller's work, even if
// AppState lets go of it meanwhile.
std::shared_ptr<tavine::TavineLabManager> lab_of(const AppState& state) { return state.tavine_manager(); }

}  // namespace

// Handlers capture state by reference, so it must live as long as the app can serve these routes.
// The path strings are needed only while registering.
void register_tavine_routes(http::App& app, AppState& state) {
    using namespace schemas;
    const std::string base = "/api/tavine-lab";
    const std::string campaign = base + "/campaigns/{campaign_id}";
    const std::string candidate = base + "/candidates/{candidate_id}";

    app.get(base + "/capabilities",
            [&state](Request&) { return Response::json(lab_of(state)->capability_manifest()); });

    app.post_model<CreateTavineLabCampaignRequest>(
        base + "/campaigns", [&state](Request&, CreateTavineLabCampaignRequest&& body) {
            tavine::CampaignCreation creation;
            creation.mission = std::move(body.mission);
            creation.template_id = std::move(body.template_id);
            creation.base_strategy_id = std::move(body.base_strategy_id);
            creation.strategy_spec_json = std::move(body.strategy_spec_json);
            creation.protocol = std::move(body.protocol);
            // The inner lambda runs before this return completes, so capturing the local creation
            // by reference is sound.
            return with_tavine_errors(
                kMapEveryLab, [&] { return Response::json(lab_of(state)->create_campaign(creation), kStatusCreated); });
        });

    app.get(base + "/campaigns",
            [&state](Request&) { return Response::json(json_list(lab_of(state)->repository().list_campaigns())); });

    app.get(campaign, [&state](Request& request) {
        return with_tavine_errors(
            kMapNotFound, [&] { return Response::json(lab_of(state)->snapshot(request.param("campaign_id"))); });
    });

    app.get(campaign + "/events", [&state](Request& request) {
        return with_tavine_errors(kMapNotFound, [&] {
            const auto lab = lab_of(state);
            // The result is not used: the call is made for the error it can throw, which becomes a
            // 404 before the events are read.
            lab->repository().require_campaign(request.param("campaign_id"));
            return Response::json(json_list(lab->repository().events(request.param("campaign_id"))));
        });
    });

    using Transition = ojson (tavine::TavineLabManager::*)(std::string_view);
    // The four transitions differ only in path suffix and manager method, so one loop registers
    // them all with the same error mapping.
    const std::pair<const char*, Transition> transitions[] = {{"/start", &tavine::TavineLabManager::start},
                                                              {"/pause", &tavine::TavineLabManager::pause},
                                                              {"/resume", &tavine::TavineLabManager::resume},
                                                              {"/cancel", &tavine::TavineLabManager::cancel}};
    for (const auto& [suffix, operation] : transitions) {
        // The operation is captured by copy because the table is a local array that ends with this
        // function, while the handler lives on.
        app.post(campaign + suffix, [&state, operation](Request& request) {
            return with_tavine_errors(kMapNotFound | kMapState, [&] {
                // The outer parentheses are required: a call binds tighter than ".*", so without
                // them the member pointer itself would be called.
                return Response::json((*lab_of(state).*operation)(request.param("campaign_id")));
            });
        });
    }

    app.post_model<SubmitTavineLabProposalRequest>(
        campaign + "/proposals", [&state](Request& request, SubmitTavineLabProposalRequest&& body) {
            return with_tavine_errors(kMapNotFound | kMapState | kMapProposal, [&] {
                return Response::json(lab_of(state)->submit_proposal(request.param("campaign_id"), body.proposal),
                                      kStatusCreated);
            });
        });

    // The builder and the roles wait for the model on the AI manager's model-call threads; the
    // model is the cheap one of the live settings at this request.
    app.post_deferred(campaign + "/generate", [&state](Request& request, http::Reply reply) {
        // Everything the job needs is read here, because it runs on another thread and may start
        // after this handler has returned. It therefore holds the lab by shared pointer and the id
        // and model by copy, and touches neither request nor state.
        auto lab = lab_of(state);
        auto ai_manager = state.ai_manager();
        const std::string campaign_id = request.param("campaign_id");
        const std::string model = ai_manager->config()->cheap_model;
        ai_manager->submit_model_call([lab, campaign_id, model, reply] {
            // The work is handed to reply as a callable, so a mapped HttpError is thrown inside
            // reply, which can turn it into the answer.
            reply([&] {
                return with_tavine_errors(kMapNotFound | kMapState | kMapProposal, [&] {
                    return Response::json(lab->generate_proposal(campaign_id, model), kStatusCreated);
                });
            });
        });
    });

    app.post_deferred(campaign + "/reason", [&state](Request& request, http::Reply reply) {
        // A deferred route receives the raw request, so the body is parsed by hand. Doing it
        // before anything is queued means that a body that fails to parse costs no model call.
        auto body = http::parse_model<TavineLabRoleRequest>(request.body);
        auto lab = lab_of(state);
        auto ai_manager = state.ai_manager();
        const std::string campaign_id = request.param("campaign_id");
        const std::string model = ai_manager->config()->cheap_model;
        ai_manager->submit_model_call([lab, campaign_id, model, body = std::move(body), reply] {
            reply([&] {
                return with_tavine_errors(kMapNotFound | kMapState | kMapProposal, [&] {
                    return Response::json(lab->generate_role_response(campaign_id, body.role, model, body.candidate_id),
                                          kStatusCreated);
                });
            });
        });
    });

    app.get(campaign + "/candidates", [&state](Request& request) {
        return with_tavine_errors(kMapNotFound, [&] {
            return Response::json(json_list(lab_of(state)->repository().candidates(request.param("campaign_id"))));
        });
    });

    app.post(campaign + "/population", [&state](Request& request) {
        // The limit is checked before the lab is called, so a bad value changes nothing.
        const std::size_t limit = population_limit_of(request);
        // Only not-found is mapped: a state error from the refresh goes on to the application's
        // handler, whereas complete-generation answers it with 409.
        return with_tavine_errors(kMapNotFound, [&] {
            ojson ids = ojson::array();
            for (const std::string& id : lab_of(state)->refresh_population(request.param("campaign_id"), limit))
                ids.push_back(id);
            return Response::json(ojson{{"candidate_ids", ids}});
        });
    });

    app.get(candidate, [&state](Request& request) {
        return with_tavine_errors(kMapNotFound, [&] {
            return Response::json(lab_of(state)->repository().candidate(request.param("candidate_id")));
        });
    });

    app.post(campaign + "/complete-generation", [&state](Request& request) {
        const std::size_t limit = population_limit_of(request);
        return with_tavine_errors(kMapNotFound | kMapState, [&] {
            return Response::json(lab_of(state)->complete_generation(request.param("campaign_id"), limit));
        });
    });

    app.post_model<FreezeTavineLabFinalistsRequest>(
        campaign + "/freeze-finalists", [&state](Request& request, FreezeTavineLabFinalistsRequest&& body) {
            // The mask is 1 | 2 | 4 = 7, so lab errors outside the three named kinds are not
            // answered here.
            return with_tavine_errors(kMapNotFound | kMapState | kMapProposal, [&] {
                return Response::json(
                    lab_of(state)->freeze_finalists(request.param("campaign_id"), body.candidate_ids));
            });
        });

    // A damaged holdout ledger refuses the run before anything is spent, and the trader is told
    // why; a damaged campaign or candidate file stays an internal error.
    app.post_model<ConsumeTavineLabHoldoutRequest>(
        campaign + "/holdout", [&state](Request& request, ConsumeTavineLabHoldoutRequest&& body) {
            // Held for the whole handler, so the run and the later ledger check ask the same
            // manager.
            const auto lab = lab_of(state);
            try {
                return with_tavine_errors(kMapNotFound | kMapState | kMapEveryLab, [&] {
                    return Response::json(
                        lab->consume_holdout(request.param("campaign_id"), body.candidate_id, body.settings.config(),
                                             body.dataset_slice_id, body.confirmed_by),
                        kStatusCreated);
                });
            } catch (const tavine::TavineLabFileError&) {
                // The file error is not examined to learn which file is damaged, so the ledger is
                // read once more. If that read fails too, its message is answered as 422.
                try {
                    lab->repository().holdout_ledger();
                } catch (const tavine::TavineLabFileError& ledger) {
                    throw http::HttpError(422, ledger.what());
                }
                // The ledger was readable, so the damage lies elsewhere. The inner try has ended,
                // so this rethrows the original file error.
                throw;
            }
        });

    app.post_model<TavineLabCandidateBacktestRequest>(
        candidate + "/backtest", [&state](Request& request, TavineLabCandidateBacktestRequest&& body) {
            // The mask is 1 | 2 | 8 = 11: not-found gives 404, a state error 409, and a proposal
            // error falls to 422 through the last bit.
            return with_tavine_errors(kMapNotFound | kMapState | kMapEveryLab, [&] {
                return Response::json(
                    lab_of(state)->run_candidate_backtest(request.param("candidate_id"), body.settings.config(),
                                                          body.stage, body.dataset_slice_id),
                    kStatusCreated);
            });
        });

    // The repository's conflict (a stale revision) keeps its own 409.
    app.post_model<ApplyTavineLabCandidateRequest>(
        candidate + "/apply", [&state](Request& request, ApplyTavineLabCandidateRequest&& body) {
            // kMapState is left out on purpose of the mask 1 | 8 = 9: 9 & 2 = 0 skips the 409,
            // then 9 & 8 = 8 answers a lab state error with 422.
            return with_tavine_errors(kMapNotFound | kMapEveryLab, [&] {
                // A missing expected_revision is passed on as nullopt, not as zero, so the lab can
                // tell "not given" from a real revision number.
                const visual::VisualStrategyDocument document = lab_of(state)->apply_candidate(
                    request.param("candidate_id"), body.target, body.strategy_id,
                    body.expected_revision ? std::optional<long long>(*body.expected_revision) : std::nullopt);
                return Response::json(document.to_json());
            });
        });
}

}  // namespace corvane::ui
