// The raw BSON layer in one include: type bytes, appenders, readers, text forms, and the Document,
// Array, Element, Value and Iterator views over encoded bytes. See each header for lifetimes; in
// short, every view points into bytes the caller owns and lives as long as they do.

#pragma once

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/document_builder.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/iterator.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/text.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value.h"
