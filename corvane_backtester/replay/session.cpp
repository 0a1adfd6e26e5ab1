#include "corvane_backtester/replay/session.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ui::replay {

namespace fs = std::filesystem;
using namespace corvane::engine;
using common::kMicrosPerDay;
using common::kMicrosPerMinute;
using common::kMicrosPerSecond;

namespace {

std::shared_ptr<spdlog::logger> session_log() {
    static const auto logger = logging::get_logger("corvane_backtester.ui.replay.session");
    return logger;
}

constexpr const char* kOpenFillReasons[] = {"stop_fill", "limit_fill", "market_fill"};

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
    ojson raw = it->second.raw();
    if (c.spread_override_points) raw["spread_typical_points"] = *c.spread_override_points;
    if (c.commission_override_per_lot) raw["commission_per_lot"] = *c.commission_override_per_lot;
    it->second = config::SymbolSpec(c.symbol, std::move(raw));
    return specs;
}

void require_finite(std::string_view field, double value) {
    if (!std::isfinite(value)) throw SessionError(std::string(field) + " debe ser un número finito");
}

void require_finite(std::string_view field, const std::optional<double>& value) {
    if (value) require_finite(field, *value);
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
    if (c.warmup_lookback_days < 0) throw SessionError("warmup_lookback_days no puede ser negativo");
}

ojson bar_client_form(const Bar& b) {
    ojson d = ojson::object();
    d["timestamp_utc"] = common::iso_utc(b.timestamp_utc);
    d["open"] = b.open_bid;
    d["high"] = b.high_bid;
    d["low"] = b.low_bid;
    d["close"] = b.close_bid;
    d["volume"] = std::isfinite(b.volume) ? ojson(b.volume) : ojson(nullptr);
    return d;
}

ojson fill_payload(const Fill& f) { return fill_to_dict(f); }

// The message form of a profile: levels as objects, ascending price.
ojson profile_message(const char* mode, const VolumeProfileResult& r) {
    ojson levels = ojson::array();
    for (const auto& [price, volume] : r.levels) levels.push_back(ojson{{"price", price}, {"volume", volume}});
    ojson d = ojson::object();
    d["mode"] = mode;
    d["levels"] = std::move(levels);
    d["poc"] = common::value_or_null(r.poc);
    d["vah"] = common::value_or_null(r.vah);
    d["val"] = common::value_or_null(r.val);
    d["total_volume"] = r.total_volume;
    return d;
}

// Bid-crossing rule of both alert checks.
// Every second point of the older half goes: the recent stretch keeps its point per bar, the
// first point stays, and repeated thinning leaves the oldest stretches the sparsest.
void thin_oldest_equity_points(std::vector<EquityPoint>& curve) {
    if (curve.size() <= EQUITY_CURVE_MAX_POINTS) return;
    const std::size_t older = curve.size() / 2;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < older; i += 2) curve[kept++] = curve[i];
    curve.erase(curve.begin() + static_cast<std::ptrdiff_t>(kept), curve.begin() + static_cast<std::ptrdiff_t>(older));
}

bool crosses(double previous, double level, double price) {
    return (previous < level && level <= price) || (previous > level && level >= price);
}

// The level (or levels) a drawing alert stands for at t; answers how many were written.
int drawing_levels(const DrawingAlert& a, UtcMicros t, double out[2]) {
    if (a.kind == "rect") {
        out[0] = a.p1.price;
        out[1] = a.p2.price;
        return 2;
    }
    const UtcMicros t1 = *a.p1.t, t2 = *a.p2.t;
    if (t1 == t2) return 0;
    if (!a.extend && (t < std::min(t1, t2) || t > std::max(t1, t2))) return 0;
    const double x = static_cast<double>(t - t1) / kMicrosPerSecond;
    const double span = static_cast<double>(t2 - t1) / kMicrosPerSecond;
    out[0] = a.p1.price + (a.p2.price - a.p1.price) * x / span;
    return 1;
}

AlertAnchor parse_anchor(const ojson& p, std::string_view name, bool needs_time) {
    if (!p.is_object()) throw SessionError(std::string(name) + " debe ser un objeto con 'price'");
    const auto price = p.find("price");
    if (price == p.end()) throw SessionError("'price'");
    AlertAnchor a;
    if (price->is_number()) {
        a.price = price->get<double>();
    } else if (price->is_string()) {
        auto v = common::parse_py_float(price->get<std::string>());
        if (!v) throw SessionError("price debe ser un número: " + price->dump());
        a.price = *v;
    } else {
        throw SessionError("price debe ser un número: " + price->dump());
    }
    require_finite("price", a.price);
    if (needs_time) {
        const auto t = p.find("t");
        if (t == p.end()) throw SessionError("'t'");
        if (!t->is_string()) throw SessionError("t debe ser un instante ISO 8601: " + t->dump());
        a.t = common::parse_iso_instant(t->get<std::string>(), common::OffsetRule::require);
        if (!a.t) throw SessionError("t debe ser un instante ISO 8601 con zona horaria: " + t->get<std::string>());
    }
    return a;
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

// What one step, jump or play frame collected.
struct ReplaySession::Step {
    std::vector<Fill> fills;
    std::vector<char> closed;  // by view index
    std::size_t trades_before = 0;
};

struct ReplaySession::UndoSnapshot {
    std::size_t primary_vc = 0;
    std::optional<UtcMicros> last_processed;
    std::size_t events_at_last = 0;
    std::optional<UtcMicros> last_paced;
    BrokerSnapshot broker;
    std::size_t journal_len = 0;
    AccountSnapshot account;
    struct View {
        std::string view_id;
        HistoryViewSnapshot history;
        std::optional<FormingBar> forming_bar;
    };
    std::vector<View> views;
    std::vector<PriceAlert> price_alerts;
    std::vector<DrawingAlert> drawing_alerts;
    std::optional<double> prev_bid_price_alerts;
    std::optional<double> prev_bid_drawing_alerts;
    PropMemory prop;
    std::optional<CivilDay> vp_day;
    std::vector<std::pair<double, double>> vp_levels;
};

// ---- Construction ---------------------------------------------------------------------------

ReplaySession::ReplaySession(fs::path data_root, fs::path sessions_root, std::string session_id, std::string name,
                             SessionConfig config, std::optional<SymbolSpecMap> symbols_spec,
                             std::optional<UtcMicros> created_at)
    : ReplaySession(std::move(data_root), std::move(sessions_root), std::move(session_id), std::move(name),
                    std::move(config), std::move(symbols_spec), created_at, false) {}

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
    specs_ = std::move(specs);
    symbol_ = Symbol(config_.symbol);
    tick_size_ = spec_it->second.tick_size();

    account_ = std::make_unique<Account>(config_.account_currency, config_.initial_balance, config_.leverage,
                                         config_.margin_call_level_pct, config_.stop_out_level_pct, *specs_);
    journal_ = std::make_unique<TradeJournal>();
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

    views_.push_back(build_view("main", config_.display_timeframe, std::nullopt, true));
    // Tick mode over a range without ticks would be finished at its first step.
    if (config_.mode == PriceMode::tick) {
        PriceEvent first;
        if (!next_event(first)) {
            throw common::NotFoundError("No hay ticks almacenados para '" + config_.symbol + "' entre " +
                                        common::message_utc(config_.start) + " y " + common::message_utc(config_.end));
        }
        peeked_ = first;
    }
}

std::size_t ReplaySession::undo_depth() const { return undo_.size(); }

ReplaySession::~ReplaySession() {
    if (cancel_play_) cancel_play_();
}

UtcMicros ReplaySession::warmup_from() const {
    return config_.start - static_cast<UtcMicros>(config_.warmup_lookback_days) * kMicrosPerDay;
}

std::unique_ptr<ViewState> ReplaySession::build_view(std::string view_id, std::string timeframe,
                                                     std::optional<std::string> symbol, bool seed_forming) const {
    data::parse_timeframe(timeframe);
    std::string sym = symbol.value_or(config_.symbol);
    data::BarColumns bars =
        store_->get_candles(sym, timeframe, warmup_from(), config_.end, config_.daily_close_hour_utc);
    return view_from_bars(std::move(view_id), std::move(timeframe), std::move(sym), std::move(bars), seed_forming);
}

std::unique_ptr<ViewState> ReplaySession::view_from_bars(std::string view_id, std::string timeframe, std::string symbol,
                                                         data::BarColumns bars, bool seed_forming) const {
    auto v = std::make_unique<ViewState>();
    v->view_id = std::move(view_id);
    v->tf = data::parse_timeframe(timeframe);
    v->timeframe = std::move(timeframe);
    v->symbol = std::move(symbol);
    v->other_symbol = v->symbol != config_.symbol;
    v->history = std::make_unique<HistoryView>(v->symbol, std::move(bars), bar_duration(v->timeframe),
                                               close_time_fn(v->timeframe));
    v->history->advance_to(last_processed_.value_or(config_.start));
    if (seed_forming && !v->other_symbol && last_processed_) {
        const auto px = broker_->get_bid_ask(symbol_);
        const double bid = px ? px->bid : 0.0;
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
        if (old && old->timeframe == r.timeframe && old->symbol == symbol) continue;
        data::parse_timeframe(r.timeframe);
        plan.loads.push_back({i, std::move(symbol), r.timeframe});
    }
    plan.requests = std::move(requests);
    plan.data_root = data_root_;
    plan.from = warmup_from();
    plan.to = config_.end;
    plan.daily_close_hour_utc = config_.daily_close_hour_utc;
    return plan;
}

std::vector<data::BarColumns> load_view_bars(const ViewsPlan& plan) {
    const auto store = data::shared_store(plan.data_root);
    std::vector<data::BarColumns> out;
    out.reserve(plan.loads.size());
    for (const ViewsPlan::Load& load : plan.loads) {
        out.push_back(store->get_candles(load.symbol, load.timeframe, plan.from, plan.to, plan.daily_close_hour_utc));
    }
    return out;
}

void ReplaySession::set_views(const std::vector<ViewRequest>& requests) {
    ViewsPlan plan = plan_views(requests);
    std::vector<data::BarColumns> bars = load_view_bars(plan);
    apply_views(plan, std::move(bars));
}

void ReplaySession::apply_views(const ViewsPlan& plan, std::vector<data::BarColumns> bars) {
    const std::vector<ViewRequest>& requests = plan.requests;
    std::vector<std::optional<std::size_t>> loaded(requests.size());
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
        next[i] = loaded[i]
                      ? view_from_bars(r.view_id, r.timeframe, std::move(symbol), std::move(bars[*loaded[i]]), true)
                      : build_view(r.view_id, r.timeframe, r.symbol, true);
    }
    std::unordered_map<std::string_view, std::size_t> old_index;
    for (std::size_t j = 0; j < views_.size(); ++j) old_index.emplace(views_[j]->view_id, j);
    std::vector<std::unique_ptr<ViewState>> old = std::move(views_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (next[i]) continue;
        const auto it = old_index.find(requests[i].view_id);
        if (it != old_index.end()) next[i] = std::move(old[it->second]);
    }
    views_ = std::move(next);
    std::erase_if(indicators_, [&](const IndicatorInstanceState& s) { return find_view(s.view_id) == nullptr; });
    // Snapshots hold the histories of the old views; restoring them onto new ones would move a
    // view backwards or give it another timeframe's counts.
    if (changed) undo_.clear();
}

// ---- Event source and the per-event pipeline ----------------------------------------------------

void ReplaySession::open_stream() {
    UtcMicros from = config_.start;
    skip_at_last_ = 0;
    if (last_processed_) {
        // From the opening minute of the M1 bar that holds the last event, so that the rest of
        // that bar's sub-events are not lost; exactly the events already processed at the last
        // instant are skipped again.
        from = *last_processed_;
        if (config_.mode == PriceMode::m1) from = common::floor_div(from, kMicrosPerMinute) * kMicrosPerMinute;
        skip_at_last_ = events_at_last_;
    }
    stream_.emplace(store_, config_.symbol, from, config_.end, config_.mode, specs_);
}

void ReplaySession::close_stream() {
    stream_.reset();
    peeked_.reset();
    skip_at_last_ = 0;
}

bool ReplaySession::next_event(PriceEvent& out) {
    if (peeked_) {
        out = *peeked_;
        peeked_.reset();
        return true;
    }
    if (!stream_) open_stream();
    while (stream_->next(out)) {
        if (last_processed_) {
            if (out.timestamp_utc < *last_processed_) continue;
            if (out.timestamp_utc == *last_processed_ && skip_at_last_ > 0) {
                --skip_at_last_;
                continue;
            }
        }
        skip_at_last_ = 0;
        return true;
    }
    return false;
}

void ReplaySession::process_event(const PriceEvent& event, Step& step) {
    const UtcMicros t = event.timestamp_utc;
    const std::size_t primary_before = primary_visible();
    for (std::size_t i = 0; i < views_.size(); ++i) {
        HistoryView& h = *views_[i]->history;
        const std::size_t before = h.size();
        h.advance_to(t);
        if (views_[i]->other_symbol && h.size() > before) step.closed[i] = 1;
    }
    broker_->on_price_event(event, step.fills);
    // As a backtest samples it: once per bar closed, after the event that closed it.
    for (std::size_t k = primary_before; k < primary_visible(); ++k) {
        account_->sample_equity_curve(t, broker_->positions_view(), *broker_);
        thin_oldest_equity_points(account_->equity_curve);
    }
    if (last_processed_ && *last_processed_ == t) {
        ++events_at_last_;
    } else {
        last_processed_ = t;
        events_at_last_ = 1;
    }
    check_price_alerts(event.bid);
    check_drawing_alerts(event.bid, t);
    check_prop_rules(t);
    accumulate_volume_profile(event);

    for (std::size_t i = 0; i < views_.size(); ++i) {
        ViewState& v = *views_[i];
        if (v.other_symbol) continue;
        const UtcMicros bucket = data::bar_label(t, v.tf, config_.daily_close_hour_utc);
        if (!v.forming_bar || v.forming_bar->timestamp_utc != bucket) {
            if (v.forming_bar) step.closed[i] = 1;
            v.forming_bar = FormingBar{bucket, event.bid, event.bid, event.bid, event.bid, event.volume};
        } else {
            v.forming_bar->update(event.bid, event.volume);
        }
    }
}

void ReplaySession::check_price_alerts(double bid) {
    const std::optional<double> previous = prev_bid_price_alerts_;
    prev_bid_price_alerts_ = bid;
    if (!previous || price_alerts_.empty()) return;
    for (std::size_t i = 0; i < price_alerts_.size();) {
        if (crosses(*previous, price_alerts_[i].price, bid)) {
            triggered_alerts_.push_back(ojson{{"id", price_alerts_[i].id}, {"price", price_alerts_[i].price}});
            price_alerts_.erase(price_alerts_.begin() + static_cast<std::ptrdiff_t>(i));
            pause();
        } else {
            ++i;
        }
    }
}

void ReplaySession::check_drawing_alerts(double bid, UtcMicros t) {
    const std::optional<double> previous = prev_bid_drawing_alerts_;
    prev_bid_drawing_alerts_ = bid;
    if (!previous || drawing_alerts_.empty()) return;
    for (std::size_t i = 0; i < drawing_alerts_.size();) {
        double levels[2];
        const int n = drawing_levels(drawing_alerts_[i], t, levels);
        bool crossed = false;
        for (int k = 0; k < n; ++k) crossed = crossed || crosses(*previous, levels[k], bid);
        if (crossed) {
            const DrawingAlert& a = drawing_alerts_[i];
            triggered_alerts_.push_back(ojson{{"id", a.id}, {"price", bid}, {"kind", a.kind}});
            drawing_alerts_.erase(drawing_alerts_.begin() + static_cast<std::ptrdiff_t>(i));
            pause();
        } else {
            ++i;
        }
    }
}

void ReplaySession::check_prop_rules(UtcMicros t) {
    if (!config_.has_prop_rules()) return;
    const double equity = account_->equity(broker_->positions_view(), *broker_);
    const CivilDay day = utc_day_of(t);
    if (!prop_.daily_anchor_date || *prop_.daily_anchor_date != day) {
        prop_.daily_anchor_date = day;
        prop_.daily_anchor_equity = equity;
    }
    prop_.peak_equity = std::max(prop_.peak_equity, equity);
    if (!prop_.violated) {
        if (config_.prop_daily_loss_limit_pct && prop_.daily_anchor_equity > 0.0) {
            const double loss = (prop_.daily_anchor_equity - equity) / prop_.daily_anchor_equity * 100.0;
            if (loss >= *config_.prop_daily_loss_limit_pct) prop_.violated = "daily_loss";
        }
        if (!prop_.violated && config_.prop_max_drawdown_pct && prop_.peak_equity > 0.0) {
            const double dd = (prop_.peak_equity - equity) / prop_.peak_equity * 100.0;
            if (dd >= *config_.prop_max_drawdown_pct) prop_.violated = "max_drawdown";
        }
    }
    if (!prop_.target_reached && config_.prop_profit_target_pct && config_.initial_balance > 0.0) {
        const double profit = (equity - config_.initial_balance) / config_.initial_balance * 100.0;
        if (profit >= *config_.prop_profit_target_pct) prop_.target_reached = true;
    }
}

void ReplaySession::accumulate_volume_profile(const PriceEvent& event) {
    if (!vp_enabled_) return;
    const CivilDay day = utc_day_of(event.timestamp_utc);
    if (!vp_day_ || *vp_day_ != day) {
        vp_day_ = day;
        vp_buckets_.clear();
    }
    vp_buckets_.accumulate_event(event.bid, event.volume, tick_size_ * vp_bin_ticks_);
}

void ReplaySession::mark_finished(Step& step) {
    status_ = SessionStatus::finished;
    std::fill(step.closed.begin(), step.closed.end(), 1);
}

// ---- Status machine, steps, jump and undo --------------------------------------------------------

void ReplaySession::refuse_while_playing() const {
    if (status_ == SessionStatus::playing) {
        throw SessionError("pausa la reproducción antes de usar controles manuales");
    }
}

void ReplaySession::begin_manual() {
    refuse_while_playing();
    if (status_ == SessionStatus::idle) status_ = SessionStatus::paused;
}

void ReplaySession::set_speed(double speed) {
    if (!std::isfinite(speed)) throw SessionError("la velocidad debe ser un número finito");
    if (speed <= 0.0) throw SessionError("la velocidad debe ser positiva");
    speed_ = speed;
}

void ReplaySession::play(std::optional<double> speed) {
    if (speed) set_speed(*speed);
    if (status_ != SessionStatus::idle && status_ != SessionStatus::paused) {
        throw SessionError("no se puede reproducir desde el estado '" + std::string(to_string(status_)) + "'");
    }
    status_ = SessionStatus::playing;
    // A loop still waiting between frames carries on instead of a second one.
    if (play_timer_ && !cancel_play_) schedule_play(std::chrono::milliseconds(0));
}

void ReplaySession::pause() {
    if (status_ == SessionStatus::playing) status_ = SessionStatus::paused;
}

void ReplaySession::stop() {
    pause();
    if (cancel_play_) {
        auto cancel = std::move(cancel_play_);
        cancel_play_ = nullptr;
        cancel();
    }
}

void ReplaySession::schedule_play(std::chrono::milliseconds delay) {
    cancel_play_ = play_timer_(delay, [this] {
        cancel_play_ = nullptr;
        const PlayFrameOutcome out = play_frame();
        if (out.keep_playing && status_ == SessionStatus::playing && play_timer_) {
            schedule_play(std::chrono::milliseconds(static_cast<long long>(std::llround(out.wait_seconds * 1000.0))));
        }
    });
}

void ReplaySession::take_undo_snapshot() {
    const std::size_t vc = primary_visible();
    if (!undo_.empty() && undo_.back().primary_vc == vc) return;
    UndoSnapshot s;
    s.primary_vc = vc;
    s.last_processed = last_processed_;
    s.events_at_last = events_at_last_;
    s.last_paced = last_paced_;
    s.broker = broker_->capture_state();
    s.journal_len = journal_->capture_state();
    s.account = account_->capture_state();
    s.views.reserve(views_.size());
    for (const auto& v : views_) s.views.push_back({v->view_id, v->history->capture_state(), v->forming_bar});
    s.price_alerts = price_alerts_;
    s.drawing_alerts = drawing_alerts_;
    s.prev_bid_price_alerts = prev_bid_price_alerts_;
    s.prev_bid_drawing_alerts = prev_bid_drawing_alerts_;
    s.prop = prop_;
    s.vp_day = vp_day_;
    s.vp_levels = vp_buckets_.buckets();
    undo_.push_back(std::move(s));
    if (undo_.size() > UNDO_MAX_SNAPSHOTS) undo_.pop_front();
}

void ReplaySession::restore(const UndoSnapshot& s) {
    broker_->restore_state(s.broker);
    journal_->restore_state(s.journal_len);
    account_->restore_state(s.account);
    // Thinning since the snapshot moves the points, so the ones sampled after it are found by time.
    auto& curve = account_->equity_curve;
    if (!s.last_processed) {
        curve.clear();
    } else {
        const auto later = std::upper_bound(curve.begin(), curve.end(), *s.last_processed,
                                            [](UtcMicros t, const EquityPoint& p) { return t < p.timestamp_utc; });
        curve.erase(later, curve.end());
    }
    for (const auto& sv : s.views) {
        for (auto& v : views_) {
            if (v->view_id != sv.view_id) continue;
            v->history->restore_state(sv.history);
            v->forming_bar = sv.forming_bar;
        }
    }
    price_alerts_ = s.price_alerts;
    drawing_alerts_ = s.drawing_alerts;
    prev_bid_price_alerts_ = s.prev_bid_price_alerts;
    prev_bid_drawing_alerts_ = s.prev_bid_drawing_alerts;
    prop_ = s.prop;
    vp_day_ = s.vp_day;
    vp_buckets_.restore(s.vp_levels);
    last_processed_ = s.last_processed;
    events_at_last_ = s.events_at_last;
    last_paced_ = s.last_paced;
    close_stream();
}

ojson ReplaySession::step_event() {
    begin_manual();
    take_undo_snapshot();
    Step step{{}, std::vector<char>(views_.size(), 0), journal_->size()};
    PriceEvent event;
    if (!next_event(event)) {
        mark_finished(step);
        return build_frame(step, true);
    }
    process_event(event, step);
    return build_frame(step, false);
}

ojson ReplaySession::step_bar() {
    begin_manual();
    take_undo_snapshot();
    Step step{{}, std::vector<char>(views_.size(), 0), journal_->size()};
    PriceEvent event;
    while (true) {
        if (!next_event(event)) {
            mark_finished(step);
            return build_frame(step, true);
        }
        process_event(event, step);
        if (step.closed[0]) return build_frame(step, false);
    }
}

ojson ReplaySession::seek(UtcMicros target) {
    refuse_while_playing();
    if (last_processed_ && target <= *last_processed_) {
        throw SessionError("solo se puede saltar hacia adelante en el tiempo");
    }
    begin_manual();
    undo_.clear();
    Step step{{}, std::vector<char>(views_.size(), 0), journal_->size()};
    PriceEvent event;
    while (true) {
        if (!next_event(event)) {
            mark_finished(step);
            break;
        }
        process_event(event, step);
        if (event.timestamp_utc >= target) break;
    }
    return build_frame(step, true);
}

std::optional<ojson> ReplaySession::step_back_bar() {
    refuse_while_playing();
    const std::size_t current = primary_visible();
    while (!undo_.empty() && undo_.back().primary_vc >= current) undo_.pop_back();
    if (undo_.empty()) return std::nullopt;
    const UndoSnapshot target = std::move(undo_.back());
    undo_.pop_back();
    restore(target);
    // Data lies ahead again, and a crossing that was undone must not be reported.
    if (status_ == SessionStatus::finished) status_ = SessionStatus::paused;
    triggered_alerts_ = ojson::array();
    ojson snap = snapshot();
    snap["preserve_view"] = true;
    return snap;
}

PlayFrameOutcome ReplaySession::play_frame() {
    if (status_ != SessionStatus::playing) return {};
    try {
        take_undo_snapshot();
        Step step{std::move(fill_buffer_), std::vector<char>(views_.size(), 0), journal_->size()};
        step.fills.clear();
        FramePacer pacer = FramePacer::start(speed_, last_paced_);
        PriceEvent event;
        bool at_end = false;
        while (true) {
            if (!next_event(event)) {
                at_end = true;
                break;
            }
            const char primary_closed_before = step.closed[0];
            step.closed[0] = 0;
            process_event(event, step);
            if (step.closed[0]) take_undo_snapshot();
            step.closed[0] = static_cast<char>(step.closed[0] | primary_closed_before);
            const bool full = pacer.add_event(event.timestamp_utc, last_paced_);
            if (status_ != SessionStatus::playing || full) break;
        }
        if (at_end) {
            mark_finished(step);
            send_frame(step, true, true);
            fill_buffer_ = std::move(step.fills);
            return {};
        }
        const bool any_closed = std::find(step.closed.begin(), step.closed.end(), 1) != step.closed.end();
        const bool enrich = !step.fills.empty() || journal_->size() > step.trades_before || any_closed;
        send_frame(step, false, enrich);
        fill_buffer_ = std::move(step.fills);
        if (status_ != SessionStatus::playing) return {};
        return {true, wait_after_frame(pacer, speed_)};
    } catch (const std::exception& e) {
        session_log()->error("sesión {}: error en el bucle de reproducción: {}", session_id_, e.what());
        status_ = SessionStatus::paused;
        // The client must not keep showing "playing".
        if (emit_) {
            try {
                emit_(ojson{{"type", "error"}, {"for", "play"}, {"message", e.what()}});
            } catch (const std::exception& sink_error) {
                session_log()->warn("sesión {}: no se pudo avisar del error: {}", session_id_, sink_error.what());
            }
        }
        return {};
    }
}

// ---- Orders ------------------------------------------------------------------------------------

UtcMicros ReplaySession::now_or_refuse() const {
    if (!last_processed_) throw SessionError("todavía no hay precio: avanza al menos un evento antes de operar");
    return *last_processed_;
}

void ReplaySession::check_prop_block() const {
    if (!prop_.violated) return;
    if (*prop_.violated == "daily_loss") {
        throw SessionError("pérdida diaria máxima alcanzada (regla de prop-firm de la sesión)");
    }
    throw SessionError("drawdown máximo alcanzado (regla de prop-firm de la sesión)");
}

Order ReplaySession::place_market_order(OrderSide side, double volume, std::optional<double> stop_loss,
                                        std::optional<double> take_profit, std::optional<double> trailing) {
    require_finite("volume", volume);
    require_finite("stop_loss", stop_loss);
    require_finite("take_profit", take_profit);
    require_finite("trailing_stop_points", trailing);
    check_prop_block();
    Order order = make_order(Order{.symbol = symbol_,
                                   .side = side,
                                   .order_type = OrderType::market,
                                   .volume = volume,
                                   .stop_loss = stop_loss,
                                   .take_profit = take_profit,
                                   .trailing_stop_points = trailing});
    return broker_->place_order(std::move(order), now_or_refuse());
}

Order ReplaySession::place_pending_order(const PendingOrderRequest& r) {
    require_finite("volume", r.volume);
    require_finite("price", r.price);
    require_finite("stop_limit_price", r.stop_limit_price);
    require_finite("stop_loss", r.stop_loss);
    require_finite("take_profit", r.take_profit);
    require_finite("trailing_stop_points", r.trailing_stop_points);
    check_prop_block();
    Order order = make_order(Order{.symbol = symbol_,
                                   .side = r.side,
                                   .order_type = r.order_type,
                                   .volume = r.volume,
                                   .price = r.price,
                                   .stop_limit_price = r.stop_limit_price,
                                   .stop_loss = r.stop_loss,
                                   .take_profit = r.take_profit,
                                   .trailing_stop_points = r.trailing_stop_points,
                                   .expires_at = r.expires_at,
                                   .expires_policy = r.expires_policy});
    return broker_->place_order(std::move(order), now_or_refuse());
}

std::vector<Order> ReplaySession::place_bracket_order(const BracketOrderRequest& r) {
    require_finite("total_volume", r.total_volume);
    require_finite("stop_loss", r.stop_loss);
    require_finite("price", r.price);
    require_finite("trailing_stop_points", r.trailing_stop_points);
    require_finite("be_plus_pips", r.be_plus_pips);
    for (const auto& [fraction, price] : r.take_profits) {
        require_finite("take_profits", fraction);
        require_finite("take_profits", price);
    }
    check_prop_block();
    BracketRequest req;
    req.symbol = symbol_;
    req.side = r.side;
    req.order_type = r.order_type;
    req.total_volume = r.total_volume;
    req.stop_loss = r.stop_loss;
    req.take_profits = r.take_profits;
    req.price = r.price;
    req.trailing_stop_points = r.trailing_stop_points;
    req.be_on_tp1 = r.be_on_tp1;
    req.be_plus_pips = r.be_plus_pips;
    req.expires_at = r.expires_at;
    req.expires_policy = r.expires_policy;
    req.timestamp = now_or_refuse();
    return broker_->place_bracket_order(req);
}

Order ReplaySession::modify_order(std::string_view order_id, const OrderChanges& c) {
    require_finite("price", c.price);
    require_finite("stop_limit_price", c.stop_limit_price);
    require_finite("stop_loss", c.stop_loss);
    require_finite("take_profit", c.take_profit);
    require_finite("trailing_stop_points", c.trailing_stop_points);
    require_finite("trailing_activation_points", c.trailing_activation_points);
    require_finite("trailing_step_points", c.trailing_step_points);
    return broker_->modify_order(order_id, c);
}

void ReplaySession::cancel_order(std::string_view order_id) { broker_->cancel_order(order_id); }

Position ReplaySession::modify_position(std::string_view position_id, const PositionChanges& c) {
    require_finite("stop_loss", c.stop_loss);
    require_finite("take_profit", c.take_profit);
    require_finite("trailing_stop_points", c.trailing_stop_points);
    require_finite("trailing_activation_points", c.trailing_activation_points);
    require_finite("trailing_step_points", c.trailing_step_points);
    return broker_->modify_position(position_id, c);
}

Position ReplaySession::move_to_breakeven(std::string_view position_id, double extra_pips) {
    require_finite("extra_pips", extra_pips);
    return broker_->move_to_breakeven(position_id, extra_pips);
}

Fill ReplaySession::close_position(std::string_view position_id, std::optional<double> volume) {
    require_finite("volume", volume);
    return broker_->close_position(position_id, now_or_refuse(), volume);
}

ojson ReplaySession::preview_risk(RiskMode risk_mode, double risk_value, double sl_distance_pips) const {
    require_finite("risk_value", risk_value);
    require_finite("sl_distance_pips", sl_distance_pips);
    const auto positions = broker_->positions_view();
    const double equity = account_->equity(positions, *broker_);
    const LotSizeResult r =
        risk_manager_->lot_size_for_risk(symbol_, equity, risk_mode, risk_value, sl_distance_pips, *broker_);
    ojson d = ojson::object();
    d["lots"] = r.lots;
    d["risk_money_account_currency"] = r.risk_money_account_currency;
    d["risk_money_actual_account_currency"] = r.risk_money_actual_account_currency;
    d["value_per_pip_account_currency"] = r.value_per_pip_account_currency;
    d["rounded_down"] = r.rounded_down;
    d["clamped_to_min"] = r.clamped_to_min;
    d["clamped_to_max"] = r.clamped_to_max;
    if (const auto px = broker_->get_bid_ask(symbol_)) {
        const double required = account_->required_margin(symbol_, r.lots, px->mid(), *broker_);
        const double used_before = account_->used_margin(positions, *broker_);
        const double used_after = used_before + required;
        const std::optional<double> projected =
            used_after > 0.0 ? std::optional<double>(equity / used_after * 100.0) : std::nullopt;
        const double threshold = account_->margin_call_level_pct * MARGIN_WARNING_BUFFER;
        d["required_margin_account_currency"] = required;
        d["free_margin_before_account_currency"] = equity - used_before;
        d["free_margin_after_account_currency"] = equity - used_after;
        d["projected_margin_level_pct"] = common::value_or_null(projected);
        d["margin_call_warning"] = projected.has_value() && *projected <= threshold;
    }
    return d;
}

// ---- Alerts ---------------------------------------------------------------------------------------

std::string ReplaySession::add_price_alert(double price) {
    require_finite("price", price);
    PriceAlert a{common::random_hex12(), price};
    price_alerts_.push_back(a);
    return a.id;
}

void ReplaySession::remove_price_alert(std::string_view id) {
    std::erase_if(price_alerts_, [&](const PriceAlert& a) { return a.id == id; });
}

std::string ReplaySession::add_drawing_alert(std::string_view kind, const ojson& p1, const ojson& p2, bool extend) {
    if (kind != "line" && kind != "rect") {
        throw SessionError("tipo de alerta geométrica desconocido: " + std::string(kind));
    }
    const bool line = kind == "line";
    DrawingAlert a;
    a.p1 = parse_anchor(p1, "p1", line);
    a.p2 = parse_anchor(p2, "p2", line);
    a.id = common::random_hex12();
    a.kind = std::string(kind);
    a.extend = extend;
    a.p1_raw = p1;
    a.p2_raw = p2;
    drawing_alerts_.push_back(std::move(a));
    return drawing_alerts_.back().id;
}

void ReplaySession::remove_drawing_alert(std::string_view id) {
    std::erase_if(drawing_alerts_, [&](const DrawingAlert& a) { return a.id == id; });
}

ojson ReplaySession::price_alerts_json() const {
    ojson out = ojson::array();
    for (const auto& a : price_alerts_) out.push_back(ojson{{"id", a.id}, {"price", a.price}});
    return out;
}

ojson ReplaySession::drawing_alerts_json() const {
    ojson out = ojson::array();
    for (const auto& a : drawing_alerts_) {
        out.push_back(ojson{{"id", a.id}, {"kind", a.kind}, {"p1", a.p1_raw}, {"p2", a.p2_raw}, {"extend", a.extend}});
    }
    return out;
}

// ---- Indicators, drawings, notes, volume profile ----------------------------------------------------

std::size_t ReplaySession::indicator_lookback(const ViewState& view) const {
    std::size_t lookback = INDICATOR_LOOKBACK_BARS;
    const UtcMicros len = view.tf.is_intraday() ? view.history->bar_length() : 0;
    const std::size_t bars_per_day = len > 0 ? static_cast<std::size_t>(kMicrosPerDay / len) : 0;
    double largest_period = 0.0;
    for (const auto& s : indicators_) {
        if (s.view_id != view.view_id) continue;
        if (s.key == "vwap") lookback = std::max(lookback, bars_per_day + 1);
        if (s.key == "prev_levels") lookback = std::max(lookback, 15 * bars_per_day);
        for (auto it = s.params.begin(); it != s.params.end(); ++it) {
            if (it.key().find("period") != std::string::npos && it.value().is_number()) {
                const double v = it.value().get<double>();
                if (std::isfinite(v)) largest_period = std::max(largest_period, v);
            }
        }
    }
    if (largest_period > 0.0) {
        const double three = std::min(3.0 * largest_period, static_cast<double>(INDICATOR_LOOKBACK_HARD_CAP));
        lookback = std::max(lookback, static_cast<std::size_t>(three));
    }
    return std::min(lookback, INDICATOR_LOOKBACK_HARD_CAP);
}

BarTable ReplaySession::indicator_input(const ViewState& view) const {
    BarTable table;
    const std::size_t visible = view.history->size();
    const std::size_t n = visible > 0 ? std::max<std::size_t>(1, std::min(indicator_lookback(view), visible)) : 0;
    const BarWindow closed = n > 0 ? view.history->window(static_cast<std::int64_t>(n)) : BarWindow{};
    if (view.forming_bar) {
        const FormingBar& f = *view.forming_bar;
        Bar forming;
        forming.timestamp_utc = f.timestamp_utc;
        forming.open_bid = f.open_bid;
        forming.high_bid = f.high_bid;
        forming.low_bid = f.low_bid;
        forming.close_bid = f.close_bid;
        forming.volume = f.volume;
        table.assign(closed, &forming);
    } else {
        table.assign(closed);
    }
    return table;
}

// The catalogue's checks (known names, finite numbers, whole counts, [min, max]) and one trial
// computation, so that a broken instance never enters the session; answers the completed map.
ojson ReplaySession::checked_indicator_params(const std::string& key, const ojson& params,
                                              const ViewState& view) const {
    try {
        ojson merged = validate_indicator_params(key, params);
        const BarTable input = indicator_input(view);
        if (!input.empty()) compute_indicator(key, input, merged);
        return merged;
    } catch (const UnknownIndicatorError&) {
        throw SessionError("indicador desconocido: " + key);
    } catch (const std::exception& e) {
        throw SessionError("no se pudo calcular el indicador '" + key + "' con esos parámetros: " + e.what());
    }
}

void ReplaySession::add_indicator(std::string instance_id, std::string key, const ojson& params, std::string panel,
                                  std::string view_id) {
    const ViewState* view = find_view(view_id);
    if (!view) throw SessionError("vista desconocida: " + view_id);
    if (!find_indicator(key)) throw SessionError("indicador desconocido: " + key);
    if (!params.is_null() && !params.is_object()) throw SessionError("params debe ser un objeto nombre → número");
    ojson merged = checked_indicator_params(key, params, *view);
    IndicatorInstanceState s{std::move(instance_id), std::move(key), std::move(merged), std::move(panel),
                             std::move(view_id)};
    for (auto& existing : indicators_) {
        if (existing.instance_id == s.instance_id) {
            existing = std::move(s);
            return;
        }
    }
    indicators_.push_back(std::move(s));
}

void ReplaySession::remove_indicator(std::string_view instance_id) {
    std::erase_if(indicators_, [&](const IndicatorInstanceState& s) { return s.instance_id == instance_id; });
}

void ReplaySession::update_indicator_params(std::string_view instance_id, const ojson& params) {
    auto it = std::find_if(indicators_.begin(), indicators_.end(),
                           [&](const IndicatorInstanceState& s) { return s.instance_id == instance_id; });
    if (it == indicators_.end()) throw SessionError("indicador desconocido: " + std::string(instance_id));
    if (!params.is_object()) throw SessionError("params debe ser un objeto nombre → número");
    // Only the fields sent change; the same trial as an addition keeps a broken map out.
    ojson merged = it->params;
    for (auto p = params.begin(); p != params.end(); ++p) merged[p.key()] = p.value();
    const ViewState* view = find_view(it->view_id);
    if (!view) throw SessionError("vista desconocida: " + it->view_id);
    it->params = checked_indicator_params(it->key, merged, *view);
}

void ReplaySession::change_timeframe(std::string_view timeframe) {
    auto rebuilt = build_view(views_.front()->view_id, std::string(timeframe), std::nullopt, true);
    views_.front() = std::move(rebuilt);
    if (views_.front()->view_id == "main") config_.display_timeframe = std::string(timeframe);
    undo_.clear();
}

void ReplaySession::set_drawings(const ojson& drawings) {
    if (!drawings.is_array()) throw SessionError("drawings debe ser una lista");
    drawings_ = drawings;
}

void ReplaySession::set_trade_note(const std::string& position_id, const TradeNoteUpdate& u) {
    if (u.followed_plan) {
        const ojson& fp = *u.followed_plan;
        const bool ok = fp.is_string() && (fp == "" || fp == "yes" || fp == "partial" || fp == "no");
        if (!ok) {
            const std::string shown = fp.is_string() ? "'" + fp.get<std::string>() + "'" : fp.dump();
            throw SessionError("followed_plan inválido: " + shown);
        }
    }
    ojson current =
        trade_notes_.contains(position_id) ? trade_notes_[position_id] : ojson{{"note", ""}, {"tags", ojson::array()}};
    ojson next = ojson::object();
    next["note"] = u.note ? ojson(*u.note) : current.value("note", ojson(""));
    next["tags"] = u.tags ? ojson(*u.tags) : current.value("tags", ojson::array());
    const auto optional_key = [&](const char* key, const std::optional<ojson>& given) {
        if (!given) {
            if (current.contains(key)) next[key] = current[key];
        } else if (!(given->is_string() && given->get<std::string>().empty())) {
            next[key] = *given;
        }
    };
    optional_key("playbook_id", u.playbook_id ? std::optional<ojson>(ojson(*u.playbook_id)) : std::nullopt);
    optional_key("followed_plan", u.followed_plan);
    trade_notes_[position_id] = std::move(next);
}

void ReplaySession::set_volume_profile_config(bool enabled, std::optional<int> bin_ticks,
                                              std::optional<double> value_area_pct) {
    if (bin_ticks && *bin_ticks <= 0) throw SessionError("bin_ticks debe ser positivo");
    require_finite("value_area_pct", value_area_pct);
    if (bin_ticks && *bin_ticks != vp_bin_ticks_) {
        vp_bin_ticks_ = *bin_ticks;
        vp_buckets_.clear();
        vp_day_.reset();
    }
    if (value_area_pct) vp_value_area_pct_ = *value_area_pct;
    if (enabled && !vp_enabled_) {
        vp_buckets_.clear();
        vp_day_.reset();
    }
    vp_enabled_ = enabled;
}

ojson ReplaySession::compute_volume_profile_range(UtcMicros start, UtcMicros end, std::optional<int> bin_ticks,
                                                  std::optional<double> value_area_pct) const {
    if (!last_processed_ || end > *last_processed_) {
        throw SessionError("el rango del Volume Profile debe estar completamente en el pasado visible");
    }
    if (start >= end) throw SessionError("el inicio del rango debe ser anterior al final");
    if (bin_ticks && *bin_ticks < 0) throw SessionError("bin_ticks debe ser positivo");
    require_finite("value_area_pct", value_area_pct);
    const int ticks = bin_ticks && *bin_ticks != 0 ? *bin_ticks : vp_bin_ticks_;
    const double va = value_area_pct && *value_area_pct != 0.0 ? *value_area_pct : vp_value_area_pct_;
    ojson d = profile_message("range", compute_range_profile(store_, config_.symbol, start, end, config_.mode, specs_,
                                                             tick_size_ * ticks, va));
    d["start"] = common::iso_utc(start);
    d["end"] = common::iso_utc(end);
    return d;
}

ojson ReplaySession::volume_profile_message() const {
    if (!vp_enabled_ || vp_buckets_.empty()) return nullptr;
    ojson d = profile_message("session", compute_profile_stats(vp_buckets_, vp_value_area_pct_));
    d["day"] = vp_day_ ? ojson(iso_date(*vp_day_)) : ojson(nullptr);
    return d;
}

ojson ReplaySession::indicator_series(const ViewState& view, std::optional<std::size_t> points) const {
    ojson out = ojson::object();
    const bool any = std::any_of(indicators_.begin(), indicators_.end(),
                                 [&](const IndicatorInstanceState& s) { return s.view_id == view.view_id; });
    if (!any) return out;
    const BarTable input = indicator_input(view);
    if (input.empty()) return out;
    const std::size_t rows = input.size();
    const std::size_t keep = points ? std::min(*points, rows) : rows;
    for (const auto& s : indicators_) {
        if (s.view_id != view.view_id) continue;
        IndicatorResult series;
        try {
            series = compute_indicator(s.key, input, s.params);
        } catch (const std::exception& e) {
            session_log()->warn("indicador {} ({}) falló al calcular, se omite en este frame: {}", s.instance_id, s.key,
                                e.what());
            continue;
        }
        ojson pts = ojson::array();
        for (std::size_t r = rows - keep; r < rows; ++r) {
            ojson p = ojson::object();
            p["timestamp_utc"] = common::iso_utc(input.timestamp_utc[r]);
            for (const OutputSeries& out_series : series) {
                const bool has = r < out_series.values.size() && std::isfinite(out_series.values[r]);
                p[out_series.name] = has ? ojson(out_series.values[r]) : ojson(nullptr);
            }
            pts.push_back(std::move(p));
        }
        out[s.instance_id] =
            ojson{{"key", s.key}, {"params", s.params}, {"panel", s.panel}, {"points", std::move(pts)}};
    }
    return out;
}

// ---- Payloads, frames and snapshots -------------------------------------------------------------

ojson ReplaySession::prop_report(double equity) const {
    if (!config_.has_prop_rules()) return nullptr;
    const auto pct = [](double num, double den) { return den > 0.0 ? ojson(num / den * 100.0) : ojson(nullptr); };
    ojson d = ojson::object();
    d["daily_loss_pct"] = pct(prop_.daily_anchor_equity - equity, prop_.daily_anchor_equity);
    d["daily_loss_limit_pct"] = common::value_or_null(config_.prop_daily_loss_limit_pct);
    d["drawdown_pct"] = pct(prop_.peak_equity - equity, prop_.peak_equity);
    d["max_drawdown_pct"] = common::value_or_null(config_.prop_max_drawdown_pct);
    d["profit_pct"] = pct(equity - config_.initial_balance, config_.initial_balance);
    d["profit_target_pct"] = common::value_or_null(config_.prop_profit_target_pct);
    d["violated"] = common::value_or_null(prop_.violated);
    d["target_reached"] = prop_.target_reached;
    return d;
}

ojson ReplaySession::account_summary() const {
    const MarginState m = account_->margin_state(broker_->positions_view(), *broker_);
    ojson d = ojson::object();
    d["currency"] = account_->currency;
    d["balance"] = account_->balance;
    d["equity"] = m.equity;
    d["used_margin"] = m.used_margin;
    d["free_margin"] = m.equity - m.used_margin;
    d["margin_level_pct"] = common::value_or_null(m.margin_level_pct());
    d["margin_call_active"] = broker_->margin_call_active();
    d["prop_rules"] = prop_report(m.equity);
    return d;
}

ojson ReplaySession::position_payload(const Position& p) const {
    ojson d = position_to_dict(p);
    const double pnl = account_->position_pnl(p, *broker_);
    const double pip = broker_->specs().get(p.symbol).spec.pip_size;
    const auto px = broker_->get_bid_ask(p.symbol);
    const double vpp = risk_manager_->value_per_pip_per_lot(p.symbol, *broker_);
    d["pnl_account_currency"] = pnl;
    if (px) {
        const double current = p.side == OrderSide::buy ? px->bid : px->ask;
        d["pnl_pips"] = (current - p.open_price) * sign(p.side) / pip;
        d["sl_distance_pips"] = p.stop_loss ? ojson(std::fabs(current - *p.stop_loss) / pip) : ojson(nullptr);
        d["tp_distance_pips"] = p.take_profit ? ojson(std::fabs(current - *p.take_profit) / pip) : ojson(nullptr);
        d["remaining_risk_account_currency"] =
            p.stop_loss ? ojson(std::fabs(current - *p.stop_loss) / pip * vpp * p.volume) : ojson(nullptr);
    } else {
        d["pnl_pips"] = nullptr;
        d["sl_distance_pips"] = nullptr;
        d["tp_distance_pips"] = nullptr;
        d["remaining_risk_account_currency"] = nullptr;
    }
    ojson r = nullptr;
    if (p.stop_loss_at_open) {
        const double initial = std::fabs(p.open_price - *p.stop_loss_at_open) / pip * vpp * p.volume;
        if (initial != 0.0) r = pnl / initial;
    }
    d["r_multiple"] = r;
    return d;
}

ojson ReplaySession::closed_trade_payload(const ClosedTrade& t) const {
    ojson d = closed_trade_to_dict(t);
    ojson r = nullptr, initial_risk = nullptr;
    if (t.stop_loss_at_open && specs_->contains(t.symbol)) {
        const Symbol s(t.symbol);
        const double pip = broker_->specs().get(s).spec.pip_size;
        const double vpp = risk_manager_->value_per_pip_per_lot(s, *broker_);
        const double initial = std::fabs(t.open_price - *t.stop_loss_at_open) / pip * vpp * t.volume;
        if (initial != 0.0) {
            r = t.pnl_account_currency / initial;
            initial_risk = initial;
        }
    }
    d["r_multiple"] = r;
    d["initial_risk_account_currency"] = initial_risk;
    const auto note = trade_notes_.find(t.position_id);
    const bool has = note != trade_notes_.end() && note->is_object();
    d["note"] = has ? note->value("note", ojson("")) : ojson("");
    d["tags"] = has ? note->value("tags", ojson::array()) : ojson::array();
    d["playbook_id"] = has ? note->value("playbook_id", ojson(nullptr)) : ojson(nullptr);
    d["followed_plan"] = has ? note->value("followed_plan", ojson(nullptr)) : ojson(nullptr);
    return d;
}

ojson ReplaySession::exposure_payload() const {
    const auto positions = broker_->positions_view();
    if (positions.empty()) return nullptr;
    const config::SymbolSpec& spec = specs_->at(config_.symbol);
    double net = 0.0;
    for (const Position& p : positions) net += p.volume * sign(p.side);
    const double base = net * spec.contract_size();
    const auto px = broker_->get_bid_ask(symbol_);
    const std::optional<double> quote = px ? std::optional<double>(-base * px->mid()) : std::nullopt;
    const auto entry = [&](const std::string& currency, std::optional<double> amount) {
        ojson equivalent = nullptr;
        if (amount) {
            try {
                equivalent = convert_amount(*amount, currency, account_->currency, *broker_);
            } catch (const ConversionError&) {
                // The panel never fails for lack of a conversion price.
            }
        }
        return ojson{{"currency", currency},
                     {"net_exposure", common::value_or_null(amount)},
                     {"account_currency_equivalent", equivalent}};
    };
    return ojson::array({entry(spec.base_currency(), base), entry(spec.quote_currency(), quote)});
}

ojson ReplaySession::bid_ask_payload() const {
    const auto px = broker_->get_bid_ask(symbol_);
    if (!px) return ojson{{"bid", nullptr}, {"ask", nullptr}};
    return ojson{{"bid", px->bid}, {"ask", px->ask}};
}

ojson ReplaySession::view_block(const ViewState& v, bool closed, bool full_series) const {
    ojson d = ojson::object();
    d["timeframe"] = v.timeframe;
    d["symbol"] = v.symbol;
    d["closed_bar"] = closed && !v.history->empty() ? bar_client_form(v.history->bar(0)) : ojson(nullptr);
    d["forming_bar"] = v.forming_bar ? v.forming_bar->to_dict() : ojson(nullptr);
    d["bar_closed"] = closed;
    d["indicators"] = indicator_series(v, full_series ? std::nullopt : std::optional<std::size_t>(closed ? 2 : 1));
    return d;
}

ojson ReplaySession::build_frame(Step& step, bool force, bool full_series) {
    ojson views = ojson::object();
    for (std::size_t i = 0; i < views_.size(); ++i) {
        views[views_[i]->view_id] = view_block(*views_[i], step.closed[i] != 0, full_series);
    }
    const ojson& primary = views[views_.front()->view_id];
    ojson f = ojson::object();
    f["type"] = "frame";
    f["status"] = std::string(to_string(status_));
    f["closed_bar"] = primary["closed_bar"];
    f["forming_bar"] = primary["forming_bar"];
    f["bar_closed"] = primary["bar_closed"];
    f["views"] = views;
    f["primary_view_id"] = views_.front()->view_id;
    f["last_timestamp_utc"] = last_processed_ ? ojson(common::iso_utc(*last_processed_)) : ojson(nullptr);
    f["indicators"] = primary["indicators"];
    ojson fills = ojson::array();
    for (const Fill& fl : step.fills) fills.push_back(fill_payload(fl));
    f["fills"] = std::move(fills);
    ojson positions = ojson::array();
    for (const Position& p : broker_->positions_view()) positions.push_back(position_payload(p));
    f["positions"] = std::move(positions);
    ojson pending = ojson::array();
    for (const Order& o : broker_->pending_orders_view()) pending.push_back(order_to_dict(o));
    f["pending_orders"] = std::move(pending);
    ojson delta = ojson::array();
    const auto& trades = journal_->trades_view();
    for (std::size_t i = std::min(step.trades_before, trades.size()); i < trades.size(); ++i) {
        delta.push_back(closed_trade_payload(trades[i]));
    }
    f["closed_trades_delta"] = std::move(delta);
    f["account"] = account_summary();
    f["bid_ask"] = bid_ask_payload();
    f["exposure"] = exposure_payload();
    f["price_alerts"] = price_alerts_json();
    f["drawing_alerts"] = drawing_alerts_json();
    f["triggered_alerts"] = std::exchange(triggered_alerts_, ojson::array());
    f["volume_profile"] = volume_profile_message();
    f["force"] = force;
    updated_at_ = common::now_utc();
    return f;
}

void ReplaySession::send_frame(Step& step, bool force, bool enrich, bool full_series) {
    updated_at_ = common::now_utc();
    // Without a client nothing is built, so crossed alerts wait for the next connected frame.
    if (!emit_) return;
    ojson frame = build_frame(step, force, full_series);
    if (enrich && enricher_) frame = enricher_(std::move(frame));
    emit_(frame);
}

void ReplaySession::emit_state_frame(std::size_t closed_trades_before, bool full_series) {
    Step step{{}, std::vector<char>(views_.size(), 0), closed_trades_before};
    send_frame(step, true, false, full_series);
}

ojson ReplaySession::symbol_spec_json(const std::string& symbol, bool with_limits) const {
    const auto it = specs_->find(symbol);
    if (it == specs_->end()) return nullptr;
    ojson d = it->second.raw();
    if (with_limits) {
        d["min_lot"] = volume_limits_.min;
        d["max_lot"] = volume_limits_.max;
        d["lot_step"] = volume_limits_.step;
    }
    return d;
}

ojson ReplaySession::snapshot(std::optional<std::size_t> history_bars, std::optional<std::string> view_id) {
    const auto bars_for = [&](const ViewState& v) {
        std::size_t n;
        if (history_bars && (!view_id || *view_id == v.view_id)) {
            n = std::min(*history_bars, SNAPSHOT_BARS_HARD_CAP);
        } else {
            const UtcMicros len =
                v.tf.is_intraday() || v.tf.unit == data::TimeframeUnit::day ? v.history->bar_length() : 0;
            const std::size_t per_day = len > 0 ? static_cast<std::size_t>(kMicrosPerDay / len) : 0;
            if (len <= 0 || per_day > 24) {
                n = 300;
            } else {
                const std::size_t want = static_cast<std::size_t>(config_.warmup_lookback_days) * per_day;
                n = std::max<std::size_t>(300, std::min(want, SNAPSHOT_BARS_HARD_CAP));
            }
        }
        const std::size_t count = std::max<std::size_t>(1, std::min(n, v.history->size()));
        ojson bars = ojson::array();
        const BarWindow w = v.history->window(static_cast<std::int64_t>(count));
        for (std::size_t i = 0; i < w.size(); ++i) bars.push_back(bar_client_form(w[i]));
        return bars;
    };
    ojson views = ojson::object();
    for (const auto& v : views_) {
        ojson block = ojson::object();
        block["timeframe"] = v->timeframe;
        block["symbol"] = v->symbol;
        block["symbol_spec"] = symbol_spec_json(v->symbol, false);
        block["bars"] = bars_for(*v);
        block["forming_bar"] = v->forming_bar ? v->forming_bar->to_dict() : ojson(nullptr);
        block["indicators"] = indicator_series(*v, std::nullopt);
        views[v->view_id] = std::move(block);
    }
    const ojson& primary = views[views_.front()->view_id];
    ojson s = ojson::object();
    s["type"] = "snapshot";
    s["session_id"] = session_id_;
    s["name"] = name_;
    s["status"] = std::string(to_string(status_));
    s["speed"] = speed_;
    s["config"] = to_dict(config_);
    s["symbol_spec"] = symbol_spec_json(config_.symbol, true);
    s["layout"] = layout_;
    s["primary_view_id"] = views_.front()->view_id;
    s["views"] = views;
    s["bars"] = primary["bars"];
    s["forming_bar"] = primary["forming_bar"];
    s["indicators"] = primary["indicators"];
    s["last_timestamp_utc"] = last_processed_ ? ojson(common::iso_utc(*last_processed_)) : ojson(nullptr);
    s["account"] = account_summary();
    s["bid_ask"] = bid_ask_payload();
    s["exposure"] = exposure_payload();
    ojson positions = ojson::array();
    for (const Position& p : broker_->positions_view()) positions.push_back(position_payload(p));
    s["positions"] = std::move(positions);
    ojson pending = ojson::array();
    for (const Order& o : broker_->pending_orders_view()) pending.push_back(order_to_dict(o));
    s["pending_orders"] = std::move(pending);
    ojson trades = ojson::array();
    for (const ClosedTrade& t : journal_->trades_view()) trades.push_back(closed_trade_payload(t));
    s["closed_trades"] = std::move(trades);
    ojson curve = ojson::array();
    const auto& points = account_->equity_curve;
    for (std::size_t i = points.size() > 200 ? points.size() - 200 : 0; i < points.size(); ++i) {
        curve.push_back(equity_point_to_dict(points[i]));
    }
    s["equity_curve"] = std::move(curve);
    s["drawings"] = drawings_;
    s["price_alerts"] = price_alerts_json();
    s["drawing_alerts"] = drawing_alerts_json();
    s["last_ai_report_id"] = common::value_or_null(last_ai_report_id_);
    s["last_ai_analysis"] = last_ai_analysis_;
    s["volume_profile"] = volume_profile_message();
    s["volume_profile_config"] =
        ojson{{"enabled", vp_enabled_}, {"bin_ticks", vp_bin_ticks_}, {"value_area_pct", vp_value_area_pct_}};
    return s;
}

ojson ReplaySession::get_trade_execution(std::string_view position_id, std::string_view close_time) const {
    ojson open = nullptr, close = nullptr;
    for (const Fill& f : broker_->fills()) {
        if (!f.position_id || *f.position_id != position_id) continue;
        const bool opening = std::any_of(std::begin(kOpenFillReasons), std::end(kOpenFillReasons),
                                         [&](const char* r) { return f.reason == r; });
        if (opening) {
            if (open.is_null()) open = fill_payload(f);
        } else if (close.is_null() && common::iso_utc(f.timestamp_utc) == close_time) {
            close = fill_payload(f);
        }
    }
    return ojson{{"open_fill", open}, {"close_fill", close}};
}

// ---- Saving and resuming ------------------------------------------------------------------------

SessionState ReplaySession::to_state() {
    updated_at_ = common::now_utc();
    SessionState s;
    s.session_id = session_id_;
    s.name = name_;
    s.created_at = created_at_;
    s.updated_at = updated_at_;
    s.config = config_;
    s.status = std::string(to_string(status_));
    s.speed = speed_;
    s.last_processed_timestamp = last_processed_;
    s.account_balance = account_->balance;
    for (const Position& p : broker_->positions_view()) s.positions.push_back(position_to_dict(p));
    for (const Order& o : broker_->pending_orders_view()) s.pending_orders.push_back(order_to_dict(o));
    for (const ClosedTrade& t : journal_->trades_view()) s.closed_trades.push_back(closed_trade_to_dict(t));
    for (const EquityPoint& p : account_->equity_curve) s.equity_curve.push_back(equity_point_to_dict(p));
    s.indicators = indicators_;
    s.drawings = drawings_;
    s.price_alerts = price_alerts_json();
    s.drawing_alerts = drawing_alerts_json();
    s.layout = layout_;
    for (const auto& v : views_) s.views.push_back({v->view_id, v->timeframe, v->symbol});
    if (const auto px = broker_->get_bid_ask(symbol_)) {
        s.last_bid = px->bid;
        s.last_ask = px->ask;
    }
    s.prop_peak_equity = prop_.peak_equity;
    s.prop_daily_anchor_equity = prop_.daily_anchor_equity;
    s.prop_daily_anchor_date = prop_.daily_anchor_date;
    s.prop_violated = prop_.violated;
    s.prop_target_reached = prop_.target_reached;
    s.trade_notes = trade_notes_;
    s.last_ai_report_id = last_ai_report_id_;
    s.last_ai_analysis = last_ai_analysis_;
    s.vp_enabled = vp_enabled_;
    s.vp_bin_ticks = vp_bin_ticks_;
    s.vp_value_area_pct = vp_value_area_pct_;
    s.vp_day_key = vp_day_;
    s.vp_buckets = vp_buckets_.buckets();
    s.bracket_config = broker_->bracket_config();
    s.last_rollover_date = broker_->last_rollover_date();
    for (const Fill& f : broker_->fills()) s.fills.push_back(fill_to_dict(f));
    s.events_at_last_timestamp = events_at_last_;
    return s;
}

fs::path ReplaySession::save() {
    pause();
    return save_session_state(sessions_root_, to_state());
}

std::unique_ptr<ReplaySession> ReplaySession::from_state(fs::path data_root, fs::path sessions_root,
                                                         const SessionState& st,
                                                         std::optional<SymbolSpecMap> symbols_spec) {
    std::unique_ptr<ReplaySession> s(new ReplaySession(std::move(data_root), std::move(sessions_root), st.session_id,
                                                       st.name, st.config, std::move(symbols_spec), st.created_at,
                                                       true));
    s->updated_at_ = st.updated_at;
    s->status_ = st.status == "finished" ? SessionStatus::finished
                 : st.status == "idle"   ? SessionStatus::idle
                                         : SessionStatus::paused;
    s->set_speed(st.speed);
    for (const ojson& t : st.closed_trades) s->journal_->record(closed_trade_from_dict(t));
    s->broker_->attach_journal(*s->journal_);
    for (const ojson& p : st.positions) s->broker_->restore_position(position_from_dict(p));
    for (const ojson& o : st.pending_orders) s->broker_->restore_pending_order(order_from_dict(o));
    std::vector<EquityPoint> points;
    for (const ojson& p : st.equity_curve) points.push_back(equity_point_from_dict(p));
    s->account_->restore_saved(st.account_balance, std::move(points));
    s->indicators_ = st.indicators;
    s->drawings_ = st.drawings;
    for (const ojson& a : st.price_alerts) {
        if (!a.is_object() || !a.contains("id") || !a.contains("price") || !a["price"].is_number()) {
            throw SessionFileError("sesión ilegible: alerta de precio inválida");
        }
        s->price_alerts_.push_back({a["id"].get<std::string>(), a["price"].get<double>()});
    }
    for (const ojson& a : st.drawing_alerts) {
        if (!a.is_object()) throw SessionFileError("sesión ilegible: alerta geométrica inválida");
        const std::string kind = a.value("kind", "");
        const bool line = kind == "line";
        DrawingAlert d;
        try {
            d.p1 = parse_anchor(a.value("p1", ojson()), "p1", line);
            d.p2 = parse_anchor(a.value("p2", ojson()), "p2", line);
        } catch (const SessionError& e) {
            throw SessionFileError(std::string("sesión ilegible: alerta geométrica inválida: ") + e.what());
        }
        if (kind != "line" && kind != "rect") throw SessionFileError("sesión ilegible: alerta geométrica inválida");
        d.id = a.value("id", "");
        d.kind = kind;
        d.extend = a.value("extend", false);
        d.p1_raw = a["p1"];
        d.p2_raw = a["p2"];
        s->drawing_alerts_.push_back(std::move(d));
    }
    s->trade_notes_ = st.trade_notes;
    s->last_ai_report_id_ = st.last_ai_report_id;
    s->last_ai_analysis_ = st.last_ai_analysis;
    if (st.prop_peak_equity) s->prop_.peak_equity = *st.prop_peak_equity;
    if (st.prop_daily_anchor_equity) s->prop_.daily_anchor_equity = *st.prop_daily_anchor_equity;
    s->prop_.daily_anchor_date = st.prop_daily_anchor_date;
    s->prop_.violated = st.prop_violated;
    s->prop_.target_reached = st.prop_target_reached;
    if (st.last_bid && st.last_ask) {
        s->broker_->set_latest_prices(s->symbol_, *st.last_bid, *st.last_ask);
        // The uninterrupted session compared its next event with this bid too.
        s->prev_bid_price_alerts_ = *st.last_bid;
        s->prev_bid_drawing_alerts_ = *st.last_bid;
    }
    for (const auto& [id, settings] : st.bracket_config) s->broker_->restore_bracket_settings(id, settings);
    s->broker_->restore_last_rollover_date(st.last_rollover_date);
    for (const ojson& f : st.fills) s->broker_->restore_fill(fill_from_dict(f));
    s->last_processed_ = st.last_processed_timestamp;
    s->events_at_last_ = st.last_processed_timestamp ? std::max<std::size_t>(st.events_at_last_timestamp, 1) : 0;
    s->layout_ = st.layout;
    if (st.views.empty()) {
        s->views_.push_back(s->build_view("main", s->config_.display_timeframe, std::nullopt, false));
    } else {
        for (const StoredView& v : st.views)
            s->views_.push_back(s->build_view(v.view_id, v.timeframe, v.symbol, false));
    }
    s->vp_enabled_ = st.vp_enabled;
    s->vp_bin_ticks_ = st.vp_bin_ticks;
    s->vp_value_area_pct_ = st.vp_value_area_pct;
    s->vp_day_ = st.vp_day_key;
    s->vp_buckets_.restore(st.vp_buckets);
    return s;
}

}  // namespace corvane::ui::replay
