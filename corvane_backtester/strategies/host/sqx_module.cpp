// The native indicator kernels (corvane_backtester.engine.indicator_kernels): the engine's
// StrategyQuant X kernels over numpy arrays. Inputs are anything numpy turns into a
// one-dimensional float64 array; every output is a new float64 array of the input length.
// Periods are plain integers here: the strategies' helper library takes them whole first.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/engine/sqx_indicators.hpp"
#include "corvane_backtester/strategies/host/detail/modules.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"

namespace corvane::strategies::pyhost {

namespace {

namespace sqx = engine::sqx;

constexpr const char* kModuleName = "corvane_backtester.engine.indicator_kernels";

using InputArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A module registered in sys.modules under its dotted name, as the strategy module is.
py::module_ new_module(const char* name) {
    // Registration in sys.modules is what lets a plain import statement find a module that has no
    // file behind it.
    py::dict modules = py::module_::import("sys").attr("modules");
    // A name already registered gives back the existing module instead of replacing it, so code
    // that imported it earlier keeps looking at the same object.
    if (modules.contains(name)) return modules[name].cast<py::module_>();
    auto module = py::reinterpret_steal<py::module_>(PyModule_New(name));
    if (!module) throw py::error_already_set();
    // PyModule_New leaves __spec__ as None, which importlib.util.find_spec rejects with ValueError
    // for a loaded module. A spec with a None loader describes a module that no loader made.
    module.attr("__spec__") = py::module_::import("importlib.machinery").attr("ModuleSpec")(name, py::none());
    std::string parent(name);
    // Cuts the name at its last dot: "corvane_backtester.engine.indicator_kernels" leaves
    // "corvane_backtester.engine". The name has to contain a dot, since without one rfind gives
    // npos and erase throws std::out_of_range.
    parent.erase(parent.rfind('.'));
    module.attr("__package__") = parent;
    modules[name] = module;
    return module;
}

// Keeps a converted array together with the raw view the kernel reads. The span owns nothing: it
// points into the array's data, so it is valid only while this array, or another reference to it,
// is alive.
struct In {
    InputArray array;
    sqx::Input span;
};

// Converts one Python argument and names the function and the argument in its errors. The c_style
// flag makes the data contiguous, which a bare pointer and length rely on, and forcecast lets
// other number types through: the list [1, 2, 3] becomes 1.0, 2.0, 3.0 with a span of 3. An array
// that already fits is used without a copy, so kernels must treat inputs as read-only.
In input(const char* fn, const char* arg, py::handle value) {
    InputArray array = InputArray::ensure(value);
    if (!array) {
        PyErr_Clear();
        throw py::type_error(std::string(fn) + ": '" + arg + "' debe ser un array de números, no " +
                             py::repr(py::type::handle_of(value)).cast<std::string>());
    }
    // A lone number converts to an array of 0 dimensions and a table to one of 2; both stop here,
    // before shape(0) is read. An empty one-dimensional array passes, with a span of length 0.
    if (array.ndim() != 1) {
        throw py::value_error(std::string(fn) + ": '" + arg + "' debe ser un array de una dimensión (tiene " +
                              std::to_string(array.ndim()) + ")");
    }
    // The span is taken before the move, because a moved-from array holds no object. Moving
    // transfers the reference, not the data, so the pointer stays valid in the returned struct.
    const sqx::Input span(array.data(), static_cast<std::size_t>(array.shape(0)));
    return {std::move(array), span};
}

// NumPy does not initialise this memory, so the kernel has to write each element, including the
// leading ones where an indicator has no value yet.
py::array_t<double> output_like(const In& in) { return py::array_t<double>(static_cast<py::ssize_t>(in.span.size())); }

// Called inside the kernel lambdas, after the GIL is released: it only reads the array's pointer
// and length and creates no Python object. Keep it that way.
sqx::Output span_of(py::array_t<double>& out) { return {out.mutable_data(), static_cast<std::size_t>(out.shape(0))}; }

// Runs the kernel without the GIL; the arrays stay referenced by the caller's frame.
template <class F>
void compute(F&& kernel) {
    // The destructor takes the GIL back even when the kernel throws, so the exception reaches
    // pybind11 with the GIL held. A kernel lambda must not create, copy or destroy Python objects.
    py::gil_scoped_release unlocked;
    kernel();
}

template <class... Arrays>
py::tuple tuple_of(Arrays&&... arrays) {
    // The tuple takes its own references to the arrays; their data is not copied.
    return py::make_tuple(std::forward<Arrays>(arrays)...);
}

void bind_kernels(py::module_& m) {
    m.def(
        "sq_price",
        [](py::handle o, py::handle h, py::handle l, py::handle c, int mode) {
            // The declarations run left to right, so with several bad arguments the error names
            // the first one in signature order.
            const In open = input("sq_price", "open", o), high = input("sq_price", "high", h),
                     low = input("sq_price", "low", l), close = input("sq_price", "close", c);
            auto out = output_like(close);
            compute([&] { sqx::sq_price(open.span, high.span, low.span, close.span, mode, span_of(out)); });
            return out;
        },
        py::arg("open"), py::arg("high"), py::arg("low"), py::arg("close"), py::arg("mode") = sqx::PRICE_CLOSE,
        "Precio de cada vela según el modo (0 open, 1 high, 2 low, 3 close, 4 mediana, 5 típico, 6 ponderado).");

    m.def(
        "sq_cci",
        [](py::handle o, py::handle h, py::handle l, py::handle c, int period, int price_mode) {
            const In open = input("sq_cci", "open", o), high = input("sq_cci", "high", h),
                     low = input("sq_cci", "low", l), close = input("sq_cci", "close", c);
            auto out = output_like(close);
            // The period and the price mode are neighbouring ints: swapping them here would still
            // compile.
            compute([&] { sqx::sq_cci(open.span, high.span, low.span, close.span, period, price_mode, span_of(out)); });
            return out;
        },
        py::arg("open"), py::arg("high"), py::arg("low"), py::arg("close"), py::arg("period"),
        py::arg("price_mode") = sqx::PRICE_CLOSE, "CCI de StrategyQuant X.");

    // Builds the binding shared by the two power indicators, whose kernels must take the same
    // arguments. The inner lambda outlives this function inside the module, so it captures by
    // value; the name is kept as a bare pointer and has to be a string literal or something
    // equally long-lived.
    const auto power = [](const char* name, auto kernel) {
        return [name, kernel](py::handle o, py::handle h, py::handle l, py::handle c, int period, int price_mode) {
            const In open = input(name, "open", o), high = input(name, "high", h), low = input(name, "low", l),
                     close = input(name, "close", c);
            auto out = output_like(close);
            compute([&] { kernel(open.span, high.span, low.span, close.span, period, price_mode, span_of(out)); });
            return out;
        };
    };
    m.def("sq_bulls_power", power("sq_bulls_power", sqx::sq_bulls_power), py::arg("open"), py::arg("high"),
          py::arg("low"), py::arg("close"), py::arg("period"), py::arg("price_mode") = sqx::PRICE_CLOSE,
          "Máximo menos la EMA de TA-Lib del precio.");
    m.def("sq_bears_power", power("sq_bears_power", sqx::sq_bears_power), py::arg("open"), py::arg("high"),
          py::arg("low"), py::arg("close"), py::arg("period"), py::arg("price_mode") = sqx::PRICE_CLOSE,
          "Mínimo menos la EMA de TA-Lib del precio.");

    m.def(
        "sq_parabolic_sar",
        [](py::handle h, py::handle l, double step, double maximum) {
            const In high = input("sq_parabolic_sar", "high", h), low = input("sq_parabolic_sar", "low", l);
            // There is no close argument here, so the output takes its length from high.
            auto out = output_like(high);
            compute([&] { sqx::sq_parabolic_sar(high.span, low.span, step, maximum, span_of(out)); });
            return out;
        },
        py::arg("high"), py::arg("low"), py::arg("step"), py::arg("maximum"), "SAR parabólico de StrategyQuant X.");

    m.def(
        "sq_atr",
        [](py::handle h, py::handle l, py::handle c, int period) {
            const In high = input("sq_atr", "high", h), low = input("sq_atr", "low", l),
                     close = input("sq_atr", "close", c);
            auto out = output_like(high);
            compute([&] { sqx::sq_atr(high.span, low.span, close.span, period, span_of(out)); });
            return out;
        },
        py::arg("high"), py::arg("low"), py::arg("close"), py::arg("period"), "ATR recursivo de StrategyQuant X.");

    m.def(
        "sq_keltner_channel",
        [](py::handle h, py::handle l, py::handle c, int period, double multiplier) {
            const In high = input("sq_keltner_channel", "high", h), low = input("sq_keltner_channel", "low", l),
                     close = input("sq_keltner_channel", "close", c);
            // Three separate arrays, allocated before compute because creating them needs the GIL.
            auto upper = output_like(high), middle = output_like(high), lower = output_like(high);
            compute([&] {
                sqx::sq_keltner_channel(high.span, low.span, close.span, period, multiplier, span_of(upper),
                                        span_of(middle), span_of(lower));
            });
            return tuple_of(upper, middle, lower);
        },
        py::arg("high"), py::arg("low"), py::arg("close"), py::arg("period"), py::arg("multiplier"),
        "Canal de Keltner de StrategyQuant X: bandas superior, media e inferior.");

    // The windows of 5 and 34 bars are part of the indicator, so no period is exposed.
    m.def(
        "sq_awesome_oscillator",
        [](py::handle h, py::handle l) {
            const In high = input("sq_awesome_oscillator", "high", h), low = input("sq_awesome_oscillator", "low", l);
            auto out = output_like(high);
            compute([&] { sqx::sq_awesome_oscillator(high.span, low.span, span_of(out)); });
            return out;
        },
        py::arg("high"), py::arg("low"), "Awesome oscillator: SMA(mediana, 5) - SMA(mediana, 34).");

    m.def(
        "sq_ichimoku",
        [](py::handle h, py::handle l, py::handle c, int tenkan_period, int kijun_period, int senkou_b_period) {
            const In high = input("sq_ichimoku", "high", h), low = input("sq_ichimoku", "low", l),
                     close = input("sq_ichimoku", "close", c);
            auto tenkan = output_like(high), kijun = output_like(high), senkou_a = output_like(high),
                 senkou_b = output_like(high), lagging = output_like(high);
            compute([&] {
                // The output spans follow the order of the tuple returned below. Python callers
                // unpack that tuple by position, so a change in one order without the other would
                // silently swap lines.
                sqx::sq_ichimoku(high.span, low.span, close.span, tenkan_period, kijun_period, senkou_b_period,
                                 span_of(tenkan), span_of(kijun), span_of(senkou_a), span_of(senkou_b),
                                 span_of(lagging));
            });
            return tuple_of(tenkan, kijun, senkou_a, senkou_b, lagging);
        },
        py::arg("high"), py::arg("low"), py::arg("close"), py::arg("tenkan_period"), py::arg("kijun_period"),
        py::arg("senkou_b_period"),
        "Ichimoku: tenkan, kijun, senkou A, senkou B y línea retrasada (el cierre de cada vela).");

    m.def(
        "sq_stochastic",
        [](py::handle h, py::handle l, py::handle c, int k_period, int d_period, int slowing) {
            const In high = input("sq_stochastic", "high", h), low = input("sq_stochastic", "low", l),
                     close = input("sq_stochastic", "close", c);
            auto main = output_like(high), signal = output_like(high);
            compute([&] {
                // All three int settings are passed by position, in the order of the Python
                // signature; the main line comes before the signal line both here and in the
                // result.
                sqx::sq_stochastic(high.span, low.span, close.span, k_period, d_period, slowing, span_of(main),
                                   span_of(signal));
            });
            return tuple_of(main, signal);
        },
        py::arg("high"), py::arg("low"), py::arg("close"), py::arg("k_period"), py::arg("d_period"), py::arg("slowing"),
        "Estocástico con suavizado por media simple: líneas principal y de señal.");

    m.def(
        "bar_duration_us",
        [](const std::string& timeframe) {
            // A bad timeframe reaches Python as ValueError with the engine's message; other
            // exceptions pass through unchanged. For scale, a one-minute bar lasts 60 * 1,000,000
            // = 60,000,000 microseconds.
            try {
                return engine::bar_duration(timeframe);
            } catch (const common::BadInputError& e) {
                throw py::value_error(e.what());
            }
        },
        py::arg("timeframe"),
        "Duración de una vela de la temporalidad en microsegundos, según el motor (conoce toda temporalidad).");
}

}  // namespace

namespace detail {

// Needs the GIL and a running interpreter, and corvane_backtester.engine must be importable by the
// last step.
void install_indicator_kernels_module() {
    py::module_ m = new_module(kModuleName);
    m.doc() = "Núcleos nativos de los indicadores de StrategyQuant X, compartidos con el gráfico.";
    bind_kernels(m);
    // The import system sets a submodule on its parent only when it loads the submodule itself.
    // This one is already in sys.modules, so without the assignment the attribute path
    // corvane_backtester.engine.indicator_kernels would fail after an import.
    py::module_::import("corvane_backtester.engine").attr("indicator_kernels") = m;
}

}  // namespace detail

}  // namespace corvane::strategies::pyhost
