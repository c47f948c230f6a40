// Attribute caching: one process-wide table of keyvals; every communicator,
// window and datatype record holds a slot count and an array of attribute
// slots indexed by keyval (null until its first attribute).
#pragma once

struct qvmp_attr_slot;
