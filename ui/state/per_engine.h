#pragma once

#include <QJSEngine>
#include <QQmlEngine>

namespace galvony::ui {

// The UI state objects are singletons per QML engine, and each window has its own engine, so two
// windows never share state. The engine owns them; they outlive every object the engine created.
template <class T>
T* per_engine(QQmlEngine* engine) {
    if (auto* found = engine->findChild<T*>(QString(), Qt::FindDirectChildrenOnly)) return found;
    auto* made = new T(engine);
    QJSEngine::setObjectOwnership(made, QJSEngine::CppOwnership);
    return made;
}

}  // namespace galvony::ui
