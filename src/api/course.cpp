#include "api/course.h"

#include "db/store.h"

namespace kor::api {

Result<std::vector<model::Course>> GetCourseList() {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto documents = (*session)->Find(model::kCourseCollection, {}, {.sort = {{"date", 1}}});
    if (!documents) return Error{documents.error()};
    std::vector<model::Course> courses;
    for (const auto& document : *documents) {
        auto course = model::FromDocument<model::Course>(document);
        if (!course) return Error{course.error()};
        courses.push_back(std::move(*course));
    }
    return courses;
}

}  // namespace kor::api
