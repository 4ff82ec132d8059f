// The one source of the targets that precompile the libraries' common
// headers (cmake/LibraryPch.h, and windows.h for the Windows libraries).
