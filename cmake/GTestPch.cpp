// The one source of the target that precompiles GoogleTest's header for
// every test program of the tree.
