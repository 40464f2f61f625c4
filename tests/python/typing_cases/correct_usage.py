# Everyday use of the profiler; the type checker must accept all of it.
import collections
from typing import Any, Dict, List, Optional, Tuple

import vorel
from vorel import Profiler

p = vorel.Profiler()
p.observe_dict({"a": 1, "b": None, "c": "x", "d": 2.5})
p.observe_dict(py_dict={"a": 2})
counts: Dict[str, int] = {"a": 3}
p.observe_dict(counts)
p.observe_dict(collections.OrderedDict(a=1))
rows: List[Dict[str, Any]] = [{"a": 1}, {"b": "y"}]
p.observe_dicts(rows)
p.observe_dicts(py_list=[{"a": 1.5}])
text: str = p.flush()
names: List[str] = vorel.__all__
second: Profiler = Profiler()
keyed = Profiler.with_hash_key(bytes(16))
state: bytes = keyed.flush_state()
keyed.merge_state(state)
keyed.merge_state(state=state)
reveal_type(second.flush())


class Batches:
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object:
        return object()


class OneBatch:
    def __arrow_c_array__(self, requested_schema: Optional[object] = None) -> Tuple[object, object]:
        return object(), object()


second.observe_arrow(Batches())
second.observe_arrow(data=OneBatch())
