// The imports of the web edition's system layer: the bytes of every file
// live in the worker's store (see worker.js), outside the WebAssembly
// memory. Each function hands the call on to the store that the worker
// gave the module; counts come back as they are, errors as negative codes.
mergeInto(LibraryManager.library, {
  zorvane_store_read: function (id, offset, data, size) {
    return Module['store'].read(id, offset, HEAPU8.subarray(data, data + size));
  },
  zorvane_store_write: function (id, offset, data, size) {
    return Module['store'].write(id, offset, HEAPU8.subarray(data, data + size));
  },
  zorvane_store_create: function () {
    return Module['store'].create();
  },
  zorvane_store_truncate: function (id) {
    Module['store'].truncate(id);
  },
  zorvane_stream: function (handle, data, size) {
    Module['store'].stream(handle, HEAPU8.subarray(data, data + size));
  },
});
