// The benchmarks' shared precompiled header is built with this file.
