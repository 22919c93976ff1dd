// The steps every console handler shares: binding the JSON body and turning
// a result into the reply envelope.
#pragma once

#include "common/result.h"
#include "model/codec.h"
#include "websrv/http.h"

#include <vector>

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

// Success with the records in their JSON form, in order, as data. That JSON
// lives only until the reply is written, so it is built in one arena that
// is dropped whole instead of value by value.
template <model::Record R>
websrv::Reply SucceedWithList(const std::vector<R>& records) {
    boost::json::monotonic_resource arena;
    boost::json::array list(&arena);
    list.reserve(records.size());
    for (const auto& record : records) list.push_back(model::ToJson(record, &arena));
    return websrv::Succeed(std::move(list));
}

// Success with the records as data ([] when there are none), or 500 with the error's text.
template <model::Record R>
websrv::Reply Done(const Result<std::vector<R>>& result) {
    return result ? SucceedWithList(*result) : websrv::Fail(500, result.error());
}

// The body {"id": [...]} of the routes that act on several records.
struct IdsReq {
    model::List<ObjectId> Id;
};
constexpr auto FieldsOf(const IdsReq*) { return std::make_tuple(model::F(&IdsReq::Id, "id", nullptr)); }

}  // namespace kor::handler
