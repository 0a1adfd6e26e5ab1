
import ast as _ast
import builtins as _builtins
import sys as _sys

ALLOWED = frozenset([
    "__future__", "abc", "bisect", "collections", "copy", "dataclasses", "datetime", "decimal",
    "enum", "fractions", "functools", "heapq", "itertools", "math", "numbers", "numpy",
    "operator", "random", "re", "statistics", "string", "talib", "typing",
])
FROM_MODULE = "corvane_backtester.engine.strategy"
FORBIDDEN = frozenset([
    "os", "sys", "eval", "exec", "open", "vars", "input", "ctypes", "locals", "pickle", "shutil",
    "socket", "compile", "delattr", "getattr", "globals", "pathlib", "setattr", "importlib",
    "__import__", "breakpoint", "subprocess",
])


def list_text(names):
    return "[" + ", ".join("'" + n + "'" for n in names) + "]"


def parse(source):
    try:
        return _ast.parse(source), None
    except (SyntaxError, ValueError, RecursionError, MemoryError) as exc:
        return None, exc


# Reflection that leads from any object to the interpreter's internals (the real builtins, every
# class, a function's globals): refused as names, attributes and string keys.
REFLECTION = frozenset([
    "__builtins__", "__dict__", "__class__", "__base__", "__bases__", "__mro__", "__subclasses__",
    "__globals__", "__code__", "__getattribute__", "ctypeslib",
])
# The underscore names a strategy needs: its own __init__ (and super().__init__()), names of
# classes and functions, and a dataclass's hook.
STRATEGY_DUNDERS = frozenset(["__init__", "__name__", "__doc__", "__post_init__"])


def _is_dunder(name):
    return name.startswith("__") and name.endswith("__")


def _refused_name(name):
    return name in FORBIDDEN or name in REFLECTION or (_is_dunder(name) and name not in STRATEGY_DUNDERS)


def _refused_attribute(name, owner):
    # Single-underscore attributes are a strategy's own helpers; other objects' are their internals.
    if _refused_name(name):
        return True
    return name.startswith("_") and not _is_dunder(name) and not (
        isinstance(owner, _ast.Name) and owner.id == "self")


def _refused_module(name):
    return any(part in REFLECTION or (part.startswith("_") and part != "__future__") for part in name.split("."))


def check(source):
    tree, exc = parse(source)
    if tree is None:
        return "error de sintaxis: %s" % (exc,)
    for node in _ast.walk(tree):  # breadth first
        if isinstance(node, _ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] not in ALLOWED or _refused_module(alias.name):
                    return "import no permitido: '%s' (whitelist: %s)" % (alias.name, list_text(sorted(ALLOWED)))
        elif isinstance(node, _ast.ImportFrom):
            module = node.module or ""
            if node.level or not (module == FROM_MODULE or module.split(".")[0] in ALLOWED) or _refused_module(
                    module) or any(_refused_module(alias.name) for alias in node.names):
                return "import no permitido: 'from %s import ...' (whitelist: %s)" % (
                    module, list_text(sorted(ALLOWED | {FROM_MODULE})))
        elif isinstance(node, _ast.Name) and _refused_name(node.id):
            return "nombre no permitido: '%s'" % node.id
        elif isinstance(node, _ast.Attribute) and _refused_attribute(node.attr, node.value):
            return "atributo no permitido: '.%s'" % node.attr
        elif isinstance(node, _ast.MatchClass):
            for name in node.kwd_attrs:
                if _refused_attribute(name, None):
                    return "atributo no permitido: '.%s'" % name
        elif (isinstance(node, _ast.Subscript) and isinstance(node.slice, _ast.Constant)
              and isinstance(node.slice.value, str) and node.slice.value in REFLECTION):
            return "clave no permitida: '%s'" % node.slice.value
    return None


def class_name(source):
    tree, _ = parse(source)
    if tree is None:
        return None
    for node in tree.body:
        if isinstance(node, _ast.ClassDef):
            return node.name
    return None


def _base_name(node):
    if isinstance(node, _ast.Name):
        return node.id
    if isinstance(node, _ast.Attribute):
        return node.attr
    return None


def strategy_class_name(source):
    tree, _ = parse(source)
    if tree is None:
        return None
    classes = [n for n in tree.body if isinstance(n, _ast.ClassDef)]
    derived = set()
    changed = True
    while changed:
        changed = False
        for c in classes:
            if c.name not in derived and any(
                    _base_name(b) == "Strategy" or _base_name(b) in derived for b in c.bases):
                derived.add(c.name)
                changed = True
    for c in classes:
        if c.name in derived:
            return c.name
    return None


def class_source(source, name):
    tree, _ = parse(source)
    if tree is None:
        return None
    for node in tree.body:
        if isinstance(node, _ast.ClassDef) and node.name == name:
            first = min([d.lineno for d in node.decorator_list] + [node.lineno])
            lines = source.splitlines(keepends=True)
            return "".join(lines[first - 1:node.end_lineno])
    return None


# ---- Inside the worker ----

def _top(name):
    return name.partition(".")[0]


class _ImportGuard:
    """First on sys.meta_path once the worker is confined: nothing new outside the whitelist
    loads, whoever asks (a library's lazy import included)."""

    def __init__(self, allowed):
        self.allowed = allowed

    def find_spec(self, fullname, path=None, target=None):
        if _top(fullname) in self.allowed:
            return None
        raise ImportError("import no permitido: '%s'" % fullname)


PRELOADED = ["traceback", "linecache", "tokenize", "warnings"]


def preload():
    import importlib
    for name in sorted(ALLOWED) + PRELOADED:
        importlib.import_module(name)


def install_import_guard():
    allowed = set(ALLOWED) | {_top(n) for n in list(_sys.modules)}
    _sys.meta_path.insert(0, _ImportGuard(frozenset(allowed)))


_real_import = _builtins.__import__


def _guarded_import(name, globals=None, locals=None, fromlist=(), level=0):
    if level:
        raise ImportError("import no permitido: import relativo")
    if not (_top(name) in ALLOWED or (name == FROM_MODULE and fromlist)):
        raise ImportError("import no permitido: '%s' (whitelist: %s)" % (name, list_text(sorted(ALLOWED))))
    return _real_import(name, globals, locals, fromlist, level)


def _candidate_builtins():
    names = dict(vars(_builtins))
    for name in FORBIDDEN:
        names.pop(name, None)
    names["__import__"] = _guarded_import
    return names


def load_candidate(source):
    code = compile(source, "<lab_candidate>", "exec")
    namespace = {"__name__": "lab_candidate", "__builtins__": _candidate_builtins()}
    exec(code, namespace)
    return namespace


def strategy_class_of(namespace):
    from corvane_backtester.engine.strategy import Strategy
    found = [v for v in list(namespace.values())
             if isinstance(v, type) and v is not Strategy and issubclass(v, Strategy)]
    if not found:
        return None, "el código no define ninguna subclase de Strategy"
    if len(found) > 1:
        return None, "el código define %d subclases de Strategy (%s); debe definir exactamente una" % (
            len(found), list_text([c.__name__ for c in found]))
    return found[0], None
