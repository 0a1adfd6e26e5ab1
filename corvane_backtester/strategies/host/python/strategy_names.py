
import ast as _ast
import os as _os

# Far above any strategy file: parsing holds the GIL, and a bigger file is no strategy.
MAX_BYTES = 4 << 20


def _base_name(node):
    if isinstance(node, _ast.Name):
        return node.id
    if isinstance(node, _ast.Attribute):
        return node.attr
    return None


def _failure(error):
    text = getattr(error, "msg", None) or str(error) or type(error).__name__
    line = getattr(error, "lineno", None)
    return f"{text} (línea {line})" if line else text


def _classes(path):
    try:
        with open(path, "rb") as f:
            source = f.read(MAX_BYTES + 1)
        if len(source) > MAX_BYTES:
            return None
        tree = _ast.parse(source, path)
    except (SyntaxError, ValueError) as e:
        return [], [], _failure(e)
    except (OSError, RecursionError, MemoryError):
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
    return [c.name for c in classes], [c.name for c in classes if c.name in derived], None


def user_file_classes(folder):
    out = []
    try:
        with _os.scandir(folder) as it:
            entries = sorted(it, key=lambda e: e.name)
    except OSError:
        return out
    for entry in entries:
        stem = entry.name[:-3]
        if not entry.name.endswith(".py") or not stem.isidentifier() or stem.startswith("_"):
            continue
        try:
            if not entry.is_file():
                continue
        except OSError:
            continue
        found = _classes(entry.path)
        if found is not None:
            out.append((entry.path, found[0], found[1], found[2]))
    return out
