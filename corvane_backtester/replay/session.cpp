/*
 * Sets up a replay session and manages its chart views. The constructor checks the configuration,
 * makes the session's own copy of the symbol specs, builds the account, broker and risk manager
 * with it, and opens the first view. A change of views takes three steps: plan_views checks the
 * requests and lists the bars to read, load_view_bars reads them from the plan alone, and
 * apply_views puts the new list in place. Unchanged views keep their state, while a changed list
 * empties the undo history.
 */
#include "corvane_backtester/replay/session.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/replay/detail/session_parts.hpp"

namespace corvane::ui::replay {

namespace fs = std::filesystem;
using namespace corvane::engine;
using common::kMicrosPerDay;
using detail::require_finite;

namespace {

SymbolSpecMap catalogue_map() {
    SymbolSpecMap out;
    for (const config::SymbolSpec& spec : *config::load_symbols()) out.emplace(spec.symbol(), spec);
    return out;
}

// The session's own copy of the specs, so that its overrides never reach the shared catalogue.
SymbolSpecMap session_specs(std::optional<SymbolSpecMap> given, const SessionConfig& c) {
    SymbolSpecMap specs = given && !given->empty() ? std::move(*given) : catalogue_map();
    const auto it = specs.find(c.symbol);
    if (it == specs.end() || (!c.spread_override_points && !c.commission_override_per_lot)) return specs;
    // The overrides go into a copy of the raw JSON and the spec is built again from it, so later
    // readers of the map meet them as the symbol's own costs. Other symbols are left as they were.
    ojson raw = it->second.raw();
    if (c.spread_override_points) raw["spread_typical_points"] = *c.spread_override_points;
    if (c.commission_override_per_lot) raw["commission_per_lot"] = *c.commission_override_per_lot;
    it->second = config::SymbolSpec(c.symbol, std::move(raw));
    return specs;
}

void check_config_numbers(const SessionConfig& c) {
    require_finite("initial_balance", c.initial_balance);
    require_finite("leverage", c.leverage);
    require_finite("margin_call_level_pct", c.margin_call_level_pct);
    require_finite("stop_out_level_pct", c.stop_out_level_pct);
    require_finite("spread_override_points", c.spread_override_points);
    require_finite("slippage_points", c.slippage_points);
    require_finite("slippage_max_points", c.slippage_max_points);
    require_finite("commission_override_per_lot", c.commission_override_per_lot);
    require_finite("risk_min_lot", c.risk_min_lot);
    require_finite("risk_max_lot", c.risk_max_lot);
    require_finite("risk_lot_step", c.risk_lot_step);
    require_finite("prop_daily_loss_limit_pct", c.prop_daily_loss_limit_pct);
    require_finite("prop_max_drawdown_pct", c.prop_max_drawdown_pct);
    require_finite("prop_profit_target_pct", c.prop_profit_target_pct);
    data::check_daily_close_hour(c.daily_close_hour_utc);
    // A negative value would put warmup_from() after the start: -5 would begin the bars five days
    // into the replay.
    if (c.warmup_lookback_days < 0) throw SessionError("warmup_lookback_days no puede ser negativo");
}

}  // namespace

std::string_view to_string(SessionStatus s) {
    switch (s) {
        case SessionStatus::idle:
            return "idle";
        case SessionStatus::playing:
            return "playing";
        case SessionStatus::paused:
            return "paused";
        case SessionStatus::finished:
            return "finished";
    }
    return "idle";
}

ojson FormingBar::to_dict() const {
    ojson d = ojson::object();
    d["timestamp_utc"] = common::iso_utc(timestamp_utc);
    d["open"] = open_bid;
    d["high"] = high_bid;
    d["low"] = low_bid;
    d["close"] = close_bid;
    d["volume"] = volume;
    return d;
}

// ---- Construction ---------------------------------------------------------------------------

ReplaySession::ReplaySession(fs::path data_root, fs::path sessions_root, std::string session_id, std::string name,
                             SessionConfig config, std::optional<SymbolSpecMap> symbols_spec,
                             std::optional<UtcMicros> created_at)
    : ReplaySession(std::move(data_root), std::move(sessions_root), std::move(session_id), std::move(name),
                    std::move(config), std::move(symbols_spec), created_at, false) {}

// The public constructor passes resuming as false. When it is true the body ends once the store
// exists, with views_ still empty and no tick fetched, so a resumed session must get its views
// elsewhere.
ReplaySession::ReplaySession(fs::path data_root, fs::path sessions_root, std::string session_id, std::string name,
                             SessionConfig config, std::optional<SymbolSpecMap> symbols_spec,
                             std::optional<UtcMicros> created_at, bool resuming)
    : data_root_(std::move(data_root)),
      sessions_root_(std::move(sessions_root)),
      session_id_(std::move(session_id)),
      name_(std::move(name)),
      config_(std::move(config)) {
    check_config_numbers(config_);
    auto specs = std::make_shared<SymbolSpecMap>(session_specs(std::move(symbols_spec), config_));
    // A session over a symbol the catalogue lacks could never price an order or an event.
    const auto spec_it = specs->find(config_.symbol);
    if (spec_it == specs->end()) throw config::UnknownSymbolError("Símbolo desconocido: " + config_.symbol);
    // This moves the shared pointer, not the map, so spec_it still refers to a live entry when the
    // tick size and volume limits are read from it below.
    specs_ = std::move(specs);
    symbol_ = Symbol(config_.symbol);
    tick_size_ = spec_it->second.tick_size();

    account_ = std::make_unique<Account>(config_.account_currency, config_.initial_balance, config_.leverage,
                                         config_.margin_call_level_pct, config_.stop_out_level_pct, *specs_);
    journal_ = std::make_unique<TradeJournal>();
    // One set of limits goes to both the broker and the risk manager, so that the two work with
    // the same minimum, maximum and step.
    volume_limits_ =
        config::volume_limits(&spec_it->second, config_.risk_min_lot, config_.risk_max_lot, config_.risk_lot_step);
    BrokerSettings settings;
    settings.mode = config_.mode;
    settings.slippage = slippage_model_from_config(config_);
    settings.symbols = *specs_;
    settings.slippage_seed = config_.slippage_seed;
    settings.intrabar_resolution = config_.intrabar_resolution;
    settings.stop_fill_mode = config_.stop_fill_mode;
    settings.min_lot = volume_limits_.min;
    settings.max_lot = volume_limits_.max;
    settings.lot_step = volume_limits_.step;
    broker_ = std::make_unique<SimBroker>(*account_, std::move(settings), journal_.get());
    risk_manager_ = std::make_unique<RiskManager>(config_.account_currency, volume_limits_.min, volume_limits_.max,
                                                  volume_limits_.step, *specs_);
    prop_.peak_equity = config_.initial_balance;
    prop_.daily_anchor_equity = config_.initial_balance;
    created_at_ = created_at.value_or(common::now_utc());
    updated_at_ = created_at_;
    store_ = std::make_shared<data::MarketDataStore>(data_root_);
    if (resuming) return;

    // No event has been processed yet, so the history stops at config_.start and no forming bar is
    // made, although seeding is asked for.
    views_.push_back(build_view("main", config_.display_timeframe, std::nullopt, true));
    // Tick mode over a range without ticks would be finished at its first step.
    if (config_.mode == PriceMode::tick) {
        PriceEvent first;
        if (!next_event(first)) {
            throw common::NotFoundError("No hay ticks almacenados para '" + config_.symbol + "' entre " +
                                        common::message_utc(config_.start) + " y " + common::message_utc(config_.end));
        }
        // The tick read for this test is kept, so the check does not cost the replay its first
        // event.
        peeked_ = first;
    }
}

std::size_t ReplaySession::undo_depth() const { return undo_.size(); }

ReplaySession::~ReplaySession() {
    // A destructor's body runs before the members are destroyed, so the callback is called while
    // the session is still whole.
    if (cancel_play_) cancel_play_();
}

// A lookback of 30 days gives 30 × 86,400,000,000 = 2,592,000,000,000 microseconds before the
// start.
UtcMicros ReplaySession::warmup_from() const {
    return config_.start - static_cast<UtcMicros>(config_.warmup_lookback_days) * kMicrosPerDay;
}

std::unique_ptr<ViewState> ReplaySession::build_view(std::string view_id, std::string timeframe,
                                                     std::optional<std::string> symbol, bool seed_forming) const {
    data::parse_timeframe(timeframe);
    std::string sym = symbol.value_or(config_.symbol);
    // The bars reach to config_.end, ahead of the replay's clock; view_from_bars then sets the
    // history to the current moment.
    data::BarColumns bars =
        store_->get_candles(sym, timeframe, warmup_from(), config_.end, config_.daily_close_hour_utc);
    return view_from_bars(std::move(view_id), std::move(timeframe), std::move(sym), std::move(bars), seed_forming);
}

std::unique_ptr<ViewState> ReplaySession::view_from_bars(std::string view_id, std::string timeframe, std::string symbol,
                                                         data::BarColumns bars, bool seed_forming) const {
    auto v = std::make_unique<ViewState>();
    v->view_id = std::move(view_id);
    // Parsed before the next line moves the string away. From there on the code reads v->timeframe
    // and v->symbol, not the parameters.
    v->tf = data::parse_timeframe(timeframe);
    v->timeframe = std::move(timeframe);
    v->symbol = std::move(symbol);
    v->other_symbol = v->symbol != config_.symbol;
    v->history = std::make_unique<HistoryView>(v->symbol, std::move(bars), bar_duration(v->timeframe),
                                               close_time_fn(v->timeframe));
    // A view opened in mid-replay must stand at the same moment as the session, which is the last
    // processed event, or the start when there is none.
    v->history->advance_to(last_processed_.value_or(config_.start));
    // The quote is for the session's symbol, so a view on another symbol gets no seeded candle.
    if (seed_forming && !v->other_symbol && last_processed_) {
        const auto px = broker_->get_bid_ask(symbol_);
        const double bid = px ? px->bid : 0.0;
        // The candle begins flat: a bid of 1.1000 becomes its open, high, low and close, with
        // volume 0. The label uses the same daily close hour as the stored candles, to fall on
        // their grid.
        v->forming_bar =
            FormingBar{data::bar_label(*last_processed_, v->tf, config_.daily_close_hour_utc), bid, bid, bid, bid, 0.0};
    }
    return v;
}

const ViewState* ReplaySession::find_view(std::string_view view_id) const {
    for (const auto& v : views_)
        if (v->view_id == view_id) return v.get();
    return nullptr;
}

ViewsPlan ReplaySession::plan_views(std::vector<ViewRequest> requests) const {
    if (requests.empty()) throw SessionError("una sesión necesita al menos una vista");
    if (requests.size() > MAX_VIEWS_PER_SESSION) {
        throw SessionError("una sesión admite como máximo " + std::to_string(MAX_VIEWS_PER_SESSION) +
                           " vistas (se pidieron " + std::to_string(requests.size()) + ")");
    }
    std::unordered_set<std::string_view> ids;
    for (const ViewRequest& r : requests) {
        // Ids must be unique because apply_views matches old views to requests by id, and a second
        // request for one view would find it already moved out.
        if (!ids.insert(r.view_id).second) throw SessionError("view_id duplicado en set_views");
    }
    ViewsPlan plan;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ViewRequest& r = requests[i];
        std::string symbol = r.symbol.value_or(config_.symbol);
        if (!specs_->contains(symbol)) {
            throw SessionError("símbolo desconocido para la vista '" + r.view_id + "': " + symbol);
        }
        const ViewState* old = find_view(r.view_id);
        // A view with the same id, timeframe and symbol is kept, so nothing is read for it. If
        // only the second of three requests differs, loads gets one entry, with index 1.
        if (old && old->timeframe == r.timeframe && old->symbol == symbol) continue;
        data::parse_timeframe(r.timeframe);
        plan.loads.push_back({i, std::move(symbol), r.timeframe});
    }
    // Moved only now, since ids and r refer to strings inside requests.
    plan.requests = std::move(requests);
    plan.data_root = data_root_;
    plan.from = warmup_from();
    plan.to = config_.end;
    plan.daily_close_hour_utc = config_.daily_close_hour_utc;
    return plan;
}

// Needs no session, only the plan. The result runs parallel to plan.loads, so out[k] holds the
// bars of loads[k]; apply_views relies on that order.
std::vector<data::BarColumns> load_view_bars(const ViewsPlan& plan) {
    const auto store = data::shared_store(plan.data_root);
    std::vector<data::BarColumns> out;
    out.reserve(plan.loads.size());
    for (const ViewsPlan::Load& load : plan.loads) {
        out.push_back(store->get_candles(load.symbol, load.timeframe, plan.from, plan.to, plan.daily_close_hour_utc));
    }
    return out;
}

// Planning and loading throw before apply_views is reached, so a bad request or a failed read
// changes no view.
void ReplaySession::set_views(const std::vector<ViewRequest>& requests) {
    ViewsPlan plan = plan_views(requests);
    std::vector<data::BarColumns> bars = load_view_bars(plan);
    apply_views(plan, std::move(bars));
}

// Compares the requests with the views as they are now, not as they were at planning, and places
// new views at the event last processed by now.
void ReplaySession::apply_views(const ViewsPlan& plan, std::vector<data::BarColumns> bars) {
    const std::vector<ViewRequest>& requests = plan.requests;
    std::vector<std::optional<std::size_t>> loaded(requests.size());
    // Turns positions in loads into positions in requests: one load with index 1 among three
    // requests gives {none, 0, none}. The second bound covers a bars list shorter than the plan.
    for (std::size_t k = 0; k < plan.loads.size() && k < bars.size(); ++k) loaded[plan.loads[k].index] = k;
    // Built aside first: a refused list leaves the session as it was.
    std::vector<std::unique_ptr<ViewState>> next(requests.size());
    bool changed = requests.size() != views_.size();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ViewRequest& r = requests[i];
        std::string symbol = r.symbol.value_or(config_.symbol);
        const ViewState* old = find_view(r.view_id);
        if (old && old->timeframe == r.timeframe && old->symbol == symbol) {
            if (views_[i].get() != old) changed = true;
            continue;
        }
        changed = true;
        // Where no bars were loaded, as when a view changed after planning, build_view reads the
        // store itself.
        next[i] = loaded[i]
                      ? view_from_bars(r.view_id, r.timeframe, std::move(symbol), std::move(bars[*loaded[i]]), true)
                      : build_view(r.view_id, r.timeframe, r.symbol, true);
    }
    // Positions are noted first because find_view finds nothing once views_ is moved out. The keys
    // point at the view_id inside each ViewState, which stays in place on the heap while its
    // unique_ptr moves.
    std::unordered_map<std::string_view, std::size_t> old_index;
    for (std::size_t j = 0; j < views_.size(); ++j) old_index.emplace(views_[j]->view_id, j);
    std::vector<std::unique_ptr<ViewState>> old = std::move(views_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // An empty slot marks an unchanged view; its ViewState is moved over whole, so its history
        // and forming bar carry on.
        if (next[i]) continue;
        const auto it = old_index.find(requests[i].view_id);
        if (it != old_index.end()) next[i] = std::move(old[it->second]);
    }
    views_ = std::move(next);
    // Comes after the swap because find_view searches the new list. Matching is by id, so an
    // indicator stays when its view only changes timeframe or symbol.
    std::erase_if(indicators_, [&](const IndicatorInstanceState& s) { return find_view(s.view_id) == nullptr; });
    // Snapshots hold the histories of the old views; restoring them onto new ones would move a
    // view backwards or give it another timeframe's counts.
    if (changed) undo_.clear();
}

}  // namespace corvane::ui::replay
