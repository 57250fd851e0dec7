// The shared precompiled headers are built with this file.
