// Compiles the precompiled header that other targets reuse (cmake/quillvane.cmake).
namespace qv::pch {
int donor() { return 0; }
}  // namespace qv::pch
