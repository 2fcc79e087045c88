// The generated files of the second corpus compiled as C++ (see corpus_as_cxx.cpp).
#include "corpus_edges_xdr.c"

#include "corpus_edges_clnt.c"

#include "corpus_edges_svc.c"
