// The C base of the interface's Series: the per-bar reads of a strategy's series.
//
// A strategy reads its series several times per bar. Written in Python each read cost a frame,
// a bound call into the history for the visible count and a numpy scalar. The base type keeps
// the history's C++ view and a float64 buffer of the values, and answers an int offset that is
// negative and inside the visible values directly; every other case (a slice, a positive or
// non-integer offset, too little history, values that are not float64) goes to the Python
// reading, which raises the same errors as before.

#include "corvane_backtester/strategies/host/detail/series_base.hpp"

#include <cmath>
#include <string_view>

#include "corvane_backtester/engine/history.hpp"

namespace corvane::strategies::pyhost::detail {

namespace py = pybind11;

namespace {

using engine::HistoryView;

struct SeriesObject {
    PyObject_HEAD PyObject* name;
    PyObject* values;
    PyObject* history;
    const HistoryView* view;  // null when `history` is not a HistoryView
    Py_buffer buffer;         // buffer.obj null unless `values` is a 1-D float64 buffer
    const double* data;
    Py_ssize_t count;
};

PyObject* g_series_item_fallback = nullptr;  // the Python reading; set at start-up, never released

void series_release_buffer(SeriesObject* s) {
    if (s->buffer.obj != nullptr) PyBuffer_Release(&s->buffer);
    s->buffer.obj = nullptr;
    s->data = nullptr;
    s->count = 0;
}

void series_take_values(SeriesObject* s, PyObject* values) {
    series_release_buffer(s);
    Py_XINCREF(values);
    Py_XSETREF(s->values, values);
    if (values == nullptr || !PyObject_CheckBuffer(values)) return;
    if (PyObject_GetBuffer(values, &s->buffer, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        s->buffer.obj = nullptr;
        return;
    }
    const char* f = s->buffer.format;
    const bool is_double = f != nullptr && (std::string_view(f) == "d" || std::string_view(f) == "<d" ||
                                            std::string_view(f) == "=d" || std::string_view(f) == "@d");
    if (s->buffer.ndim != 1 || s->buffer.itemsize != 8 || !is_double ||
        (s->buffer.strides != nullptr && s->buffer.strides[0] != 8)) {
        series_release_buffer(s);
        return;
    }
    s->data = static_cast<const double*>(s->buffer.buf);
    s->count = s->buffer.shape != nullptr ? s->buffer.shape[0] : s->buffer.len / 8;
}

void series_take_history(SeriesObject* s, PyObject* history) {
    Py_XINCREF(history);
    Py_XSETREF(s->history, history);
    s->view = nullptr;
    if (history == nullptr) return;
    try {
        py::handle h(history);
        if (py::isinstance<HistoryView>(h)) s->view = h.cast<const HistoryView*>();
    } catch (const py::error_already_set&) {
        PyErr_Clear();
    } catch (const py::cast_error&) {
    }
}

PyObject* series_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* s = reinterpret_cast<SeriesObject*>(type->tp_alloc(type, 0));
    if (s == nullptr) return nullptr;
    s->name = nullptr;
    s->values = nullptr;
    s->history = nullptr;
    s->view = nullptr;
    s->buffer.obj = nullptr;
    s->data = nullptr;
    s->count = 0;
    return reinterpret_cast<PyObject*>(s);
}

int series_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "values", "history", nullptr};
    PyObject* name = nullptr;
    PyObject* values = nullptr;
    PyObject* history = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:Series", const_cast<char**>(keywords), &name, &values,
                                     &history)) {
        return -1;
    }
    auto* s = reinterpret_cast<SeriesObject*>(self);
    Py_INCREF(name);
    Py_XSETREF(s->name, name);
    series_take_values(s, values);
    series_take_history(s, history);
    return 0;
}

int series_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<SeriesObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->name);
    Py_VISIT(s->values);
    Py_VISIT(s->history);
    return 0;
}

int series_clear(PyObject* self) {
    auto* s = reinterpret_cast<SeriesObject*>(self);
    series_release_buffer(s);
    Py_CLEAR(s->name);
    Py_CLEAR(s->values);
    Py_CLEAR(s->history);
    s->view = nullptr;
    return 0;
}

void series_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    series_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

Py_ssize_t series_length(PyObject* self) {
    auto* s = reinterpret_cast<SeriesObject*>(self);
    if (s->view != nullptr) return static_cast<Py_ssize_t>(s->view->size());
    if (s->history == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "_history");
        return -1;
    }
    return PyObject_Length(s->history);
}

PyObject* series_subscript(PyObject* self, PyObject* key) {
    auto* s = reinterpret_cast<SeriesObject*>(self);
    if (PyLong_CheckExact(key) && s->view != nullptr && s->data != nullptr) {
        int overflow = 0;
        const long long offset = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow == 0 && offset < 0) {
            const long long position = static_cast<long long>(s->view->size()) + offset;
            if (position >= 0 && position < s->count) {
                const double v = s->data[position];
                if (std::isnan(v)) Py_RETURN_NONE;
                return PyFloat_FromDouble(v);
            }
        }
    }
    return PyObject_CallFunctionObjArgs(g_series_item_fallback, self, key, nullptr);
}

// The attributes kept in the C object, read back as Python sees them: unset is an AttributeError.
template <PyObject* SeriesObject::*Member, const char* Attribute>
PyObject* series_get(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<SeriesObject*>(self)->*Member;
    if (v == nullptr) {
        PyErr_SetString(PyExc_AttributeError, Attribute);
        return nullptr;
    }
    return Py_NewRef(v);
}
constexpr char kNameAttribute[] = "name";
constexpr char kValuesAttribute[] = "_values";
constexpr char kHistoryAttribute[] = "_history";

int series_set_name(PyObject* self, PyObject* value, void*) {
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<SeriesObject*>(self)->name, value);
    return 0;
}
int series_set_values(PyObject* self, PyObject* value, void*) {
    series_take_values(reinterpret_cast<SeriesObject*>(self), value);
    return 0;
}
int series_set_history(PyObject* self, PyObject* value, void*) {
    series_take_history(reinterpret_cast<SeriesObject*>(self), value);
    return 0;
}

PyGetSetDef g_series_getset[] = {
    {"name", series_get<&SeriesObject::name, kNameAttribute>, series_set_name, nullptr, nullptr},
    {"_values", series_get<&SeriesObject::values, kValuesAttribute>, series_set_values, nullptr, nullptr},
    {"_history", series_get<&SeriesObject::history, kHistoryAttribute>, series_set_history, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_series_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(series_new)},
    {Py_tp_init, reinterpret_cast<void*>(series_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(series_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(series_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(series_clear)},
    {Py_mp_subscript, reinterpret_cast<void*>(series_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(series_length)},
    {Py_sq_length, reinterpret_cast<void*>(series_length)},
    {Py_tp_getset, g_series_getset},
    {0, nullptr},
};

}  // namespace

void bind_series_base(py::module_& m) {
    PyType_Spec spec{};
    spec.name = "corvane_backtester.engine.strategy._SeriesBase";
    spec.basicsize = sizeof(SeriesObject);
    spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    spec.slots = g_series_slots;
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    m.attr("_SeriesBase") = py::reinterpret_steal<py::object>(type);
}

void use_series_item_fallback(py::handle fallback) { g_series_item_fallback = fallback.inc_ref().ptr(); }

}  // namespace corvane::strategies::pyhost::detail
