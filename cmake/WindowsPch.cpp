// The precompiled Windows header is made from this empty source.
