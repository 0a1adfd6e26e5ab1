// Python strategies as the engine and the catalogue see them: the adapter of an instance, which
// takes the GIL around each hook and keeps its thread's Python state, and the catalogue's record of
// a class, read once.

#include "corvane_backtester/strategies/host/strategy_adapter.hpp"

#include <pybind11/stl.h>

#include <string>
#include <thread>
#include <utility>

#include "corvane_backtester/strategies/host/detail/held_alone.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/hook_watch.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"

namespace corvane::strategies {

namespace {

namespace py = pybind11;

// A thread that Python did not start owns no Python thread state: each GIL acquisition there
// (pybind11::gil_scoped_acquire) builds one and tears it down again, which cost more than the
// strategy's own bar. A thread that runs a strategy keeps one state from its first hook until its
// last strategy is gone (or the thread ends), so that every later acquisition only takes the GIL.
// The GIL itself is still released after every hook: other runs and the watchdog go on between
// bars.
class KeptThreadState {
public:
    ~KeptThreadState() {
        if (kept_) release();
    }

    // Without the GIL.
    void retain() {
        if (users_++ > 0 || kept_) return;
        if (PyGILState_GetThisThreadState() != nullptr) return;  // the thread has a state of its own
        PyGILState_Ensure();
        PyEval_SaveThread();
        kept_ = true;
    }

    // Without the GIL, on the thread that retained.
    void drop() {
        if (users_ > 0 && --users_ == 0 && kept_) release();
    }

private:
    void release() {
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        PyGILState_Release(PyGILState_UNLOCKED);
        kept_ = false;
    }

    int users_ = 0;
    bool kept_ = false;
};

thread_local KeptThreadState t_kept_state;

class PythonStrategy final : public engine::Strategy {
public:
    explicit PythonStrategy(py::object instance) : instance_(std::move(instance)) {
        py::object cls = py::type::of(instance_);
        py::object base = pyhost::strategy_module().attr("Strategy");
        wants_ticks_ = !cls.attr("on_tick").is(base.attr("on_tick"));
        wants_finish_ = !cls.attr("on_finish").is(base.attr("on_finish"));
        class_name_ = cls.attr("__name__").cast<std::string>();
    }

    ~PythonStrategy() override {
        {
            py::gil_scoped_acquire gil;
            bar_ = py::object();
            on_bar_ = py::object();
            instance_ = py::object();
        }
        if (kept_on_ == std::this_thread::get_id()) t_kept_state.drop();
    }

    std::string class_name() const override { return class_name_; }
    std::string symbol() const override { return get_text("symbol"); }
    std::string timeframe() const override { return get_text("timeframe"); }
    void set_symbol(const std::string& symbol) override { set_text("symbol", symbol); }
    void set_timeframe(const std::string& timeframe) override { set_text("timeframe", timeframe); }

    engine::ParamSpecs param_specs() const override {
        py::gil_scoped_acquire gil;
        return call([&] { return pyhost::param_specs_of(instance_); });
    }

    void bind(engine::StrategyContext& context) override {
        hook("_bind", [&] {
            instance_.attr("_bind")(py::cast(&context, py::return_value_policy::reference));
            on_bar_ = instance_.attr("on_bar");
        });
    }
    void init() override {
        hook("init", [&] { instance_.attr("init")(); });
    }
    // The bound method found at bind. The previous bar's object is refilled when strategy code
    // kept no reference to it; a kept bar never changes under its holder.
    void on_bar(const engine::Bar& bar) override {
        hook("on_bar", [&] {
            if (!on_bar_) on_bar_ = instance_.attr("on_bar");
            if (bar_ && pyhost::detail::held_alone(bar_)) {
                *bar_value_ = bar;
            } else {
                bar_ = py::cast(bar, py::return_value_policy::copy);
                bar_value_ = &bar_.cast<engine::Bar&>();  // the type lookup once per new object
            }
            PyObject* result = PyObject_CallOneArg(on_bar_.ptr(), bar_.ptr());
            if (result == nullptr) throw py::error_already_set();
            Py_DECREF(result);
        });
    }
    void on_tick(const engine::PriceEvent& event) override {
        if (wants_ticks_) hook("on_tick", [&] { instance_.attr("on_tick")(event); });
    }
    void on_finish() override {
        if (wants_finish_) hook("on_finish", [&] { instance_.attr("on_finish")(); });
    }
    bool wants_ticks() const override { return wants_ticks_; }
    bool wants_finish() const override { return wants_finish_; }

private:
    template <class F>
    static auto call(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (py::error_already_set& e) {
            pyhost::rethrow_python_error(e);
        }
    }
    // Every hook runs under the watchdog, so that a strategy stuck in a loop ends its own run.
    template <class F>
    void hook(const char* name, F&& f) const {
        if (kept_on_ == std::thread::id()) {
            t_kept_state.retain();
            kept_on_ = std::this_thread::get_id();
        }
        py::gil_scoped_acquire gil;
        pyhost::watched_call(name, class_name_, std::forward<F>(f));
    }
    void set_text(const char* attr, const std::string& value) {
        py::gil_scoped_acquire gil;
        call([&] { instance_.attr(attr) = py::str(value); });
    }
    std::string get_text(const char* attr) const {
        py::gil_scoped_acquire gil;
        return call([&] { return instance_.attr(attr).cast<std::string>(); });
    }

    py::object instance_;
    py::object on_bar_;
    py::object bar_;                    // the last bar handed to on_bar
    engine::Bar* bar_value_ = nullptr;  // the C++ value inside bar_
    std::string class_name_;
    mutable std::thread::id kept_on_;  // the thread whose state this strategy holds kept
    bool wants_ticks_ = false;
    bool wants_finish_ = false;
};

// A class attribute as text: empty when absent or None.
std::string class_text(py::handle cls, const char* attr) {
    py::object value = py::getattr(cls, attr, py::none());
    if (value.is_none()) return {};
    return py::str(value).cast<std::string>();
}

// What the catalogue shows is read once, with the GIL, so that listing needs no Python.
class PythonStrategyClass final : public engine::StrategyClass {
public:
    PythonStrategyClass(py::object cls, std::string package_dir)
        : cls_(std::move(cls)), package_dir_(std::move(package_dir)) {
        name_ = cls_.attr("__name__").cast<std::string>();
        module_path_ = class_text(cls_, "__module__");
        symbol_ = class_text(cls_, "symbol");
        timeframe_ = class_text(cls_, "timeframe");
        // The class's own text: a docstring inherited from a parent does not describe this class.
        py::object own_doc = cls_.attr("__dict__").attr("get")("__doc__");
        if (py::isinstance<py::str>(own_doc)) doc_ = own_doc.cast<std::string>();
        param_specs_ = pyhost::param_specs_of(cls_);
    }

    ~PythonStrategyClass() override {
        py::gil_scoped_acquire gil;
        cls_ = py::object();
    }

    std::string name() const override { return name_; }
    std::string module_path() const override { return module_path_; }
    std::string package_dir() const override { return package_dir_; }
    std::string symbol() const override { return symbol_; }
    std::string timeframe() const override { return timeframe_; }
    std::string doc() const override { return doc_; }
    engine::ParamSpecs param_specs() const override { return param_specs_; }

    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides& overrides) const override {
        py::gil_scoped_acquire gil;
        py::dict kwargs = pyhost::override_kwargs(overrides);
        py::object instance = pyhost::watched_call("__init__", name_, [&] { return cls_(**kwargs); });
        try {
            return pyhost::adapt_strategy(std::move(instance));
        } catch (py::error_already_set& e) {
            pyhost::rethrow_python_error(e);
        }
    }

private:
    py::object cls_;
    std::string package_dir_;
    std::string name_;
    std::string module_path_;
    std::string symbol_;
    std::string timeframe_;
    std::string doc_;
    engine::ParamSpecs param_specs_;
};

// A declared number with its kind: a Python int (not a bool) is whole.
engine::ParamValue param_number(py::handle value, const std::string& owner, const std::string& param,
                                const char* field) {
    try {
        return {value.cast<double>(), PyLong_Check(value.ptr()) != 0 && PyBool_Check(value.ptr()) == 0};
    } catch (const py::cast_error&) {
        throw StrategyError(owner + ": el parámetro '" + param + "' declara " + field + "=" +
                            py::repr(value).cast<std::string>() + ", que no es un número");
    }
}

}  // namespace

namespace pyhost {

py::dict override_kwargs(const engine::ParamOverrides& overrides) {
    py::dict kwargs;
    for (const auto& [name, value] : overrides) {
        kwargs[py::str(name)] = value.whole ? py::object(py::int_(static_cast<long long>(value.value)))
                                            : py::object(py::float_(value.value));
    }
    return kwargs;
}

engine::ParamSpecs param_specs_of(py::handle owner) {
    const std::string owner_name = py::isinstance<py::type>(owner)
                                       ? owner.attr("__name__").cast<std::string>()
                                       : py::type::handle_of(owner).attr("__name__").cast<std::string>();
    engine::ParamSpecs out;
    py::dict specs = owner.attr("param_specs")();
    for (auto [key, p] : specs) {
        const std::string name = key.cast<std::string>();
        engine::Param param;
        param.default_value = param_number(p.attr("default"), owner_name, name, "default");
        if (py::object min = p.attr("min"); !min.is_none()) param.min = param_number(min, owner_name, name, "min");
        if (py::object max = p.attr("max"); !max.is_none()) param.max = param_number(max, owner_name, name, "max");
        param.step = param_number(p.attr("step"), owner_name, name, "step");
        if (py::object label = p.attr("label"); !label.is_none()) param.label = py::str(label).cast<std::string>();
        out.emplace_back(name, std::move(param));
    }
    return out;
}

engine::StrategyClassPtr wrap_strategy_class(py::object cls, std::string package_dir) {
    py::object base = strategy_module().attr("Strategy");
    if (!py::isinstance<py::type>(cls) || cls.is(base) || PyObject_IsSubclass(cls.ptr(), base.ptr()) != 1) {
        throw py::type_error("se esperaba una subclase de Strategy, no " + py::repr(cls).cast<std::string>());
    }
    return std::make_shared<PythonStrategyClass>(std::move(cls), std::move(package_dir));
}

std::unique_ptr<engine::Strategy> adapt_strategy(py::object instance) {
    if (!py::isinstance(instance, strategy_module().attr("Strategy"))) {
        throw py::type_error("se esperaba una instancia de Strategy, no " +
                             py::repr(py::type::handle_of(instance)).cast<std::string>());
    }
    return std::make_unique<PythonStrategy>(std::move(instance));
}

}  // namespace pyhost

}  // namespace corvane::strategies
