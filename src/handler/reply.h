// The steps every console handler shares: binding the JSON body and turning
// a result into the reply envelope.
#pragma once

#include "common/result.h"
#include "model/codec.h"
#include "websrv/http.h"

namespace kor::handler {

// Decodes the body and hands it on, or answers 400 with the decoder's text.
template <class R, class Handle>
websrv::Reply WithBody(const websrv::Request& request, Handle handle) {
    auto body = model::FromJsonText<R>(request.body);
    if (!body) return websrv::Fail(400, body.error());
    return handle(*body);
}

// Success with no data, or 500 with the error's text.
inline websrv::Reply Done(const Status& status) {
    return status ? websrv::Succeed() : websrv::Fail(500, status.error());
}

// Success with the value as data, or 500 with the error's text.
template <class T>
websrv::Reply Done(const Result<T>& result) {
    return result ? websrv::Succeed(*result) : websrv::Fail(500, result.error());
}

}  // namespace kor::handler
