// Compiles the suite's precompiled header; the program itself runs no test.
