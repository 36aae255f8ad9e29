"""What Python tools expect of the module tree: functions and classes of a
submodule name the module they are imported from, so pickle, inspect and
documentation tools find them."""
import inspect
import pickle

import tarnwick
import tarnwick.parsers
import tarnwick.tokenizers


def test_submodule_functions_pickle_and_resolve_by_their_module():
    for function in (tarnwick.parsers.parse_boolean, tarnwick.tokenizers.count_tokens,
                     tarnwick.embeddings.embed_documents_concurrent, tarnwick.tracing.shutdown):
        assert function.__module__ == f"tarnwick.{function.__module__.split('.')[1]}"
        assert pickle.loads(pickle.dumps(function)) is function
        assert inspect.getmodule(function) is getattr(tarnwick, function.__module__.split(".")[1])
    assert pickle.loads(pickle.dumps(tarnwick.sum_as_string)) is tarnwick.sum_as_string
    assert pickle.loads(pickle.dumps(tarnwick.parsers.parse_boolean))("yes") is True
