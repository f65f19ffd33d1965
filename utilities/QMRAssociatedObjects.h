#pragma once

#include "platform/AssociatedValueStore.h"

#include <QObject>

#include <any>

// Values attached to an object under a key compared by identity (the key's address). An empty value
// detaches. Operations and queues carry their own store; a QObject gets one as a hidden child, freed
// with it. Nothing in the application calls these (operation names keep their own store); kept, with
// their tests.
void qmr_setAssociatedValue(AssociatedValueStore *object, std::any value, const void *key);
std::any qmr_associatedValueForKey(const AssociatedValueStore *object, const void *key);

void qmr_setAssociatedValue(QObject *object, std::any value, const void *key);
std::any qmr_associatedValueForKey(const QObject *object, const void *key);
