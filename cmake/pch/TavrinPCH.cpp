// Compiles the shared precompiled header (TavrinPCH.hpp) once for every target.
