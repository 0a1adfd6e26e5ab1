
import importlib as _importlib
import importlib.machinery as _machinery
import importlib.util as _util
import keyword as _keyword
import os as _os
import sys as _sys

from corvane_backtester.engine.strategy import Strategy as _Strategy

# Package name -> folder of the strategy packages registered here.
_folders = {}


class _SourceLoader:
    def __init__(self, path):
        self.path = path

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        with open(self.path, "rb") as f:
            source = f.read()
        exec(compile(source, self.path, "exec", dont_inherit=True), module.__dict__)

    def get_source(self, fullname):
        with open(self.path, "rb") as f:
            return _util.decode_source(f.read())


def _spec(fullname, path):
    return _util.spec_from_file_location(fullname, path, loader=_SourceLoader(path))


class _StrategyFinder:
    @staticmethod
    def find_spec(fullname, path=None, target=None):
        package, _, leaf = fullname.rpartition(".")
        folder = _folders.get(package)
        if folder is None or not leaf.isidentifier():
            return None
        file = _os.path.join(folder, leaf + ".py")
        return _spec(fullname, file) if _os.path.isfile(file) else None

    @staticmethod
    def invalidate_caches():
        pass


_sys.meta_path.insert(0, _StrategyFinder)


def check_package_name(name, folder):
    if not name.isidentifier() or _keyword.iskeyword(name):
        raise ValueError(f"la carpeta de estrategias '{folder}' no puede usarse como paquete: '{name}' no es un "
                         "nombre válido de módulo de Python")
    if name in _folders:
        return
    if name in _sys.modules or _util.find_spec(name) is not None:
        raise ValueError(f"la carpeta de estrategias '{folder}' no puede usarse como paquete: '{name}' ya es el "
                         "nombre de un módulo de Python")


def register_package(name, folder):
    module = _sys.modules.get(name)
    if module is None or name not in _folders:
        spec = _machinery.ModuleSpec(name, None, is_package=True)
        spec.submodule_search_locations = [folder]
        module = _util.module_from_spec(spec)
        _sys.modules[name] = module
        parent, _, leaf = name.rpartition(".")
        if parent:
            setattr(_sys.modules[parent], leaf, module)
    _folders[name] = folder
    return module


def drop_modules(name, with_package=False):
    package = _sys.modules.get(name)
    prefix = name + "."
    for key in [k for k in _sys.modules if k.startswith(prefix) or (with_package and k == name)]:
        module = _sys.modules.pop(key)
        parent, _, leaf = key.rpartition(".")
        if parent == name and package is not None and getattr(package, leaf, None) is module:
            delattr(package, leaf)
    if with_package:
        parent, _, leaf = name.rpartition(".")
        holder = _sys.modules.get(parent) if parent else None
        if holder is not None and getattr(holder, leaf, None) is package:
            delattr(holder, leaf)


def evict_stale(name, expected):
    if name not in _folders:
        return False
    module = _sys.modules.get(name)
    expected = _os.path.realpath(expected)
    if module is not None and any(_os.path.realpath(p) == expected for p in getattr(module, "__path__", ())):
        return False
    drop_modules(name, with_package=True)
    del _folders[name]
    return True


def module_files(folder):
    modules, skipped = [], []
    with _os.scandir(folder) as it:
        entries = sorted(it, key=lambda e: e.name)
    for entry in entries:
        if not entry.name.endswith(".py") or not entry.is_file():
            continue
        stem = entry.name[:-3]
        if stem == "__init__":
            continue
        (modules if stem.isidentifier() else skipped).append((stem, entry.path))
    return modules, skipped


def load_source(fullname, path):
    spec = _spec(fullname, path)
    module = _util.module_from_spec(spec)
    _sys.modules[fullname] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        if _sys.modules.get(fullname) is module:
            del _sys.modules[fullname]
        raise
    module = _sys.modules.get(fullname, module)
    parent, _, leaf = fullname.rpartition(".")
    if parent in _sys.modules:
        setattr(_sys.modules[parent], leaf, module)
    return module


def import_module(fullname):
    return _importlib.import_module(fullname)


def loaded(fullname):
    return _sys.modules.get(fullname)


def forget(fullname):
    _sys.modules.pop(fullname, None)


def is_strategy_class(value):
    return isinstance(value, type) and value is not _Strategy and issubclass(value, _Strategy)


def strategy_classes(module):
    name = module.__name__
    return [v for v in list(vars(module).values()) if is_strategy_class(v) and v.__module__ == name]


def format_error(exc_type, exc, tb):
    import traceback
    while tb is not None and tb.tb_frame.f_code.co_filename == __file__:
        tb = tb.tb_next  # the frames of this loader tell the user nothing
    return "".join(traceback.format_exception(exc_type, exc, tb)).rstrip("\n")


def failure_place(tb):
    folders = {_os.path.normpath(f) for f in _folders.values()}
    place = None
    while tb is not None:
        code = tb.tb_frame.f_code
        path = code.co_filename
        if isinstance(tb.tb_lineno, int) and _os.path.dirname(_os.path.normpath(path)) in folders:
            place = (_os.path.basename(path), tb.tb_lineno, code.co_name)
        tb = tb.tb_next
    return place
