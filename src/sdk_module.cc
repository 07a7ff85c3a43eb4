// The shared library's own translation unit; the folders' archives carry everything else.
