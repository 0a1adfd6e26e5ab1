#pragma once

// The class names a user strategy file defines, read from its syntax tree in this process: the
// file is parsed, never run, so that naming a strategy waits for no file's module code.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::strategies {

// One module of a user folder, as discovery takes them (a `*.py` file directly in the folder,
// named as a Python identifier, not a support library starting with "_").
struct UserFileClasses {
    std::filesystem::path file;
    // The classes defined at its top level, in the file's order.
    std::vector<std::string> classes;
    // Those of them that derive from a base named Strategy, directly or through another class of
    // the file: the ones a listing would find, short of running the file.
    std::vector<std::string> strategies;
    // Why its text is no Python, with the line where that is known: "invalid syntax (línea 3)".
    // Empty for a file that parsed; a file that did not defines no class.
    std::string failure;
};

// The modules of the folders, folder by folder, each in discovery order. A file that cannot be
// read, or that is larger than any strategy file, is left out; one that does not parse (a syntax
// error) comes with its failure. Called without the GIL.
std::vector<UserFileClasses> user_file_classes(const std::vector<std::filesystem::path>& folders);

}  // namespace corvane::strategies
