// The `talib` module: every function of TA-Lib's table under its own name, through one generic
// wrapper. Arrays in (anything numpy turns into a one-dimensional float array), float64 arrays
// of the input length out, NaN where TA-Lib defines no value; optional inputs by position or
// keyword with TA-Lib's defaults; several outputs as a tuple.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "corvane_backtester/common/memory.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/talib.hpp"
#include "corvane_backtester/strategies/host/detail/modules.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"

namespace corvane::strategies::pyhost {

namespace {

using InputArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Integer options keep their default as a double, so it is cast before printing: 30.0 reaches
// py_repr as 30, while a real option keeps its fraction.
std::string default_text(const engine::talib::TalibOption& opt) {
    if (opt.is_integer()) return common::py_repr(static_cast<long long>(opt.default_value));
    return common::py_repr(opt.default_value);
}

// Inputs come first, then the options with their defaults, which is the order call() gives to
// positional arguments. Inputs a and b with an integer option n of default 5 give "F(a, b, n=5)".
std::string signature(const engine::talib::TalibFunction& fn) {
    std::string out = fn.name + "(";
    bool first = true;
    for (const auto& in : fn.inputs) {
        if (!first) out += ", ";
        first = false;
        out += in.name;
    }
    for (const auto& opt : fn.options) {
        if (!first) out += ", ";
        first = false;
        out += opt.name + "=" + default_text(opt);
    }
    return out + ")";
}

// The help text opens with the signature, because install_talib_module turns off the one pybind11
// would write.
std::string docstring(const engine::talib::TalibFunction& fn) {
    std::string doc = signature(fn) + "\n\n" + fn.hint + " (" + fn.group + ")\n\nEntradas: ";
    for (std::size_t i = 0; i < fn.inputs.size(); ++i) doc += (i ? ", " : "") + fn.inputs[i].name;
    if (!fn.options.empty()) {
        doc += "\nParámetros:";
        for (const auto& opt : fn.options) {
            doc += "\n  " + opt.name + " = " + default_text(opt) + " — " + opt.display_name;
            // The two range kinds are shown by their bounds as "[min, max]"; the other kinds are
            // described by their choices, as "(0=..., 1=...)".
            if (opt.kind == engine::talib::TalibOptionKind::integer_range ||
                opt.kind == engine::talib::TalibOptionKind::real_range) {
                doc += opt.is_integer() ? " [" + common::py_repr(static_cast<long long>(opt.min)) + ", " +
                                              common::py_repr(static_cast<long long>(opt.max)) + "]"
                                        : " [" + common::py_repr(opt.min) + ", " + common::py_repr(opt.max) + "]";
            } else {
                doc += " (";
                for (std::size_t k = 0; k < opt.choices.size(); ++k) {
                    doc += (k ? ", " : "") + common::py_repr(static_cast<long long>(opt.choices[k].first)) + "=" +
                           opt.choices[k].second;
                }
                doc += ")";
            }
        }
    }
    doc += "\nSalidas: ";
    for (std::size_t i = 0; i < fn.outputs.size(); ++i) doc += (i ? ", " : "") + fn.outputs[i].name;
    doc +=
        "\n\nCada salida es un array float64 tan largo como la entrada, con NaN donde TA-Lib no define valor. "
        "Los NaN iniciales de las entradas se saltan: el cálculo empieza en el primer índice en que todas "
        "las entradas son números.";
    return doc;
}

// Lists inputs and options in call order for the unknown-argument error. Testing for an empty
// string instead of an index lets both loops share the separator, even when there are no inputs.
std::string argument_names(const engine::talib::TalibFunction& fn) {
    std::string out;
    for (const auto& in : fn.inputs) out += (out.empty() ? "" : ", ") + in.name;
    for (const auto& opt : fn.options) out += (out.empty() ? "" : ", ") + opt.name;
    return out;
}

// Converts one option given by the caller to the double that run_talib takes. It checks only that
// the value is a number; None never gets here, since call() has already replaced it with the
// default.
double option_value(const engine::talib::TalibFunction& fn, const engine::talib::TalibOption& opt, py::handle value) {
    // This test has to come first: a Python bool is a subclass of int, so True would pass the
    // index check below and count as 1.
    if (PyBool_Check(value.ptr())) {
        throw py::type_error(fn.name + ": " + opt.name + " debe ser un número, no un booleano");
    }
    if (opt.is_integer() && PyIndex_Check(value.ptr())) {
        // Python ints of any size: out-of-range values get the range message, not an overflow.
        py::int_ as_int = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
        // PyNumber_Index returns a new reference, which as_int owns, or null with the Python error
        // already set, for instance when the value's own __index__ raises.
        if (!as_int) throw py::error_already_set();
        return PyLong_AsDouble(as_int.ptr());
    }
    // Python floats and anything with __index__ pass on the cheap checks; numbers.Real is imported
    // only for the rest, and lets in types such as numpy.float32 or Fraction. A string or a
    // Decimal ends in the type error below.
    if (PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
        py::isinstance(value, py::module_::import("numbers").attr("Real"))) {
        const double v = PyFloat_AsDouble(value.ptr());
        // -1.0 is both a legitimate value and the C API's error mark, so only a pending Python
        // error tells them apart.
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return v;  // an integer option refuses fractions when validated
    }
    throw py::type_error(fn.name + ": " + opt.name + " debe ser un número, no " +
                         py::repr(py::type::handle_of(value)).cast<std::string>());
}

// Returns a contiguous float64 array: the caller's own when it already has that form, otherwise a
// converted copy. The result holds a reference, so its data pointer stays valid while call() keeps
// it.
InputArray input_array(const engine::talib::TalibFunction& fn, const engine::talib::TalibInput& in, py::handle value) {
    auto array = InputArray::ensure(value);
    if (!array) {
        PyErr_Clear();
        throw py::type_error(fn.name + ": '" + in.name + "' debe ser un array de números, no " +
                             py::repr(py::type::handle_of(value)).cast<std::string>());
    }
    // A plain number converts to an array of 0 dimensions and a table to one of 2; neither is a
    // series, so both are refused here.
    if (array.ndim() != 1) {
        throw engine::talib::TalibArgumentError(fn.name + ": '" + in.name +
                                                "' debe ser un array de una dimensión (tiene " +
                                                std::to_string(array.ndim()) + ")");
    }
    return array;
}

// Binds positional and keyword arguments to slots, converts them, runs the function without the
// GIL and returns its outputs. All the checks on Python objects happen before the GIL is released.
py::object call(const engine::talib::TalibFunction& fn, const py::args& args, const py::kwargs& kwargs) {
    const std::size_t n_in = fn.inputs.size();
    const std::size_t n_all = n_in + fn.options.size();
    // Checked before the slots are filled, because the copy loop below writes one slot per
    // positional argument and has no bound of its own.
    if (args.size() > n_all) {
        throw py::type_error(fn.name + "() admite como mucho " + std::to_string(n_all) + " argumentos (" +
                             std::to_string(args.size()) + " dados)");
    }
    // Inputs take slots 0 to n_in - 1 and options follow: with 1 input and 2 options, the second
    // option is slot 2. A null handle means not given. The handles are borrowed, and args and
    // kwargs keep the objects alive during the call.
    std::vector<py::handle> slots(n_all);
    for (std::size_t i = 0; i < args.size(); ++i) slots[i] = args[i];
    for (auto [key, value] : kwargs) {
        const std::string name = py::str(key);
        // n_all is one past the last slot and stands for "not found"; both searches stop as soon
        // as idx differs from it.
        std::size_t idx = n_all;
        for (std::size_t i = 0; i < n_in && idx == n_all; ++i) {
            if (fn.inputs[i].name == name) idx = i;
        }
        for (std::size_t i = 0; i < fn.options.size() && idx == n_all; ++i) {
            if (fn.options[i].name == name) idx = n_in + i;
        }
        if (idx == n_all) {
            throw py::type_error(fn.name + "() no admite el argumento '" + name +
                                 "' (admitidos: " + argument_names(fn) + ")");
        }
        // The slot can only be taken by a positional argument here, since Python refuses a keyword
        // repeated in the call.
        if (slots[idx]) throw py::type_error(fn.name + "() recibió dos veces el argumento '" + name + "'");
        slots[idx] = value;
    }

    std::vector<InputArray> arrays;
    arrays.reserve(n_in);
    for (std::size_t i = 0; i < n_in; ++i) {
        if (!slots[i]) throw py::type_error(fn.name + "() requiere el argumento '" + fn.inputs[i].name + "'");
        arrays.push_back(input_array(fn, fn.inputs[i], slots[i]));
    }
    const std::size_t n = arrays.empty() ? 0 : static_cast<std::size_t>(arrays.front().shape(0));
    // run_talib receives a single length for all the pointers, so a shorter array would be read
    // past its end. The message lists every length, not only the first that differs.
    for (const auto& a : arrays) {
        if (static_cast<std::size_t>(a.shape(0)) != n) {
            std::string lengths;
            for (std::size_t i = 0; i < n_in; ++i) {
                lengths += (i ? ", " : "") + fn.inputs[i].name + ": " + std::to_string(arrays[i].shape(0));
            }
            throw engine::talib::TalibArgumentError(fn.name + ": las entradas deben tener la misma longitud (" +
                                                    lengths + ")");
        }
    }

    std::vector<double> options(fn.options.size());
    for (std::size_t k = 0; k < fn.options.size(); ++k) {
        py::handle value = slots[n_in + k];
        // None counts as omitted, so a caller can pass it on to mean TA-Lib's default.
        options[k] = (!value || value.is_none()) ? fn.options[k].default_value : option_value(fn, fn.options[k], value);
    }

    std::vector<const double*> in_ptrs(n_in);
    for (std::size_t i = 0; i < n_in; ++i) in_ptrs[i] = arrays[i].data();
    std::vector<py::array_t<double>> outputs;
    std::vector<double*> out_ptrs;
    outputs.reserve(fn.outputs.size());
    for (std::size_t k = 0; k < fn.outputs.size(); ++k) {
        outputs.emplace_back(static_cast<py::ssize_t>(n));
        // The raw pointers are taken while the GIL is held, so that the calculation below needs no
        // Python object. They point into numpy's buffers, which outputs keeps alive.
        out_ptrs.push_back(outputs.back().mutable_data());
        common::advise_huge_pages(out_ptrs.back(), n * sizeof(double));
    }
    {
        // Other Python threads can run during the calculation. The inner block takes the GIL back
        // at its end, also when run_talib throws, before any array is returned or released.
        py::gil_scoped_release unlocked;
        engine::talib::run_talib(fn, in_ptrs, n, options, out_ptrs);
    }
    // A single output is returned as the array itself, not as a tuple of one.
    if (outputs.size() == 1) return std::move(outputs.front());
    py::tuple result(outputs.size());
    for (std::size_t k = 0; k < outputs.size(); ++k) result[k] = std::move(outputs[k]);
    return result;
}

}  // namespace

namespace detail {

// Builds the module in memory and registers it in sys.modules, where an import finds it without
// searching for a file. Needs the GIL.
void install_talib_module() {
    py::dict modules = py::module_::import("sys").attr("modules");
    auto m = py::reinterpret_steal<py::module_>(PyModule_New(TALIB_MODULE_NAME));
    if (!m) throw py::error_already_set();
    // PyModule_New leaves __spec__ as None, and importlib.util.find_spec raises ValueError for a
    // loaded module in that state.
    m.attr("__spec__") = py::module_::import("importlib.machinery").attr("ModuleSpec")(TALIB_MODULE_NAME, py::none());
    m.doc() =
        "Funciones de TA-Lib sobre arrays de numpy: una por cada función de la biblioteca, con su nombre "
        "(SMA, EMA, RSI, ...), sus parámetros como argumentos con nombre y los valores por defecto de "
        "TA-Lib. Los tipos de media móvil son enteros (MA_Type).";
    m.attr("__ta_version__") = engine::talib::talib_version();

    // The setting lasts until this object is destroyed at the end of the function. Without it
    // pybind11 would put its generic (*args, **kwargs) signature before each docstring.
    py::options options;
    options.disable_function_signatures();

    py::list names;
    std::map<std::string, std::vector<std::string>> groups;
    for (const engine::talib::TalibFunction& fn : engine::talib::talib_functions()) {
        // Each wrapper keeps only the address of its table entry, so the table must stay in place
        // for as long as the module can be called.
        const engine::talib::TalibFunction* entry = &fn;
        py::cpp_function wrapper(
            [entry](const py::args& args, const py::kwargs& kwargs) { return call(*entry, args, kwargs); },
            py::name(fn.name.c_str()), py::doc(docstring(fn).c_str()), py::scope(m));
        m.attr(fn.name.c_str()) = wrapper;
        names.append(fn.name);
        groups[fn.group].push_back(fn.name);
    }
    m.def(
        "get_functions", [names]() { return py::list(names); }, "Nombres de todas las funciones, en orden alfabético.");
    py::dict group_dict;
    for (const auto& [group, members] : groups) group_dict[py::str(group)] = py::cast(members);
    // Each call hands out a copy, so groups that a caller adds or removes do not show up in later
    // calls.
    m.def(
        "get_function_groups", [group_dict]() { return py::dict(group_dict.attr("copy")()); },
        "Grupo de TA-Lib -> nombres de sus funciones.");

    // MA_Type.SMA == 0, ... from the choices of the moving-average type itself.
    py::dict ma_types;
    // Without an MA function, or without its matype option, MA_Type is still created, only with no
    // constants.
    if (const engine::talib::TalibFunction* ma = engine::talib::find_talib_function("MA")) {
        for (const auto& opt : ma->options) {
            if (opt.name != "matype") continue;
            for (const auto& [value, caption] : opt.choices) ma_types[py::str(caption)] = static_cast<int>(value);
        }
    }
    ma_types["__doc__"] = "Tipos de media móvil de TA-Lib, como enteros.";
    // Calling type with a name, bases and a dictionary creates a class, whose attributes are the
    // entries gathered above, __doc__ included.
    m.attr("MA_Type") = py::module_::import("builtins").attr("type")("MA_Type", py::tuple(), ma_types);
    m.attr("MA_Type").attr("__module__") = TALIB_MODULE_NAME;

    // Registered last, so that an exception in any step above leaves no half-built module for a
    // later import to find.
    modules[TALIB_MODULE_NAME] = m;
}

}  // namespace detail

}  // namespace corvane::strategies::pyhost
