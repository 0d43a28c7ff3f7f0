# The compiled module segdrms._engine: the engine's entry points as the package calls them.
from typing import Callable, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes]
_Progress = Optional[Callable[[int, int], object]]

__version__: str
BUILTIN_SEGMENTS: Tuple[Tuple[int, int], ...]
BUILTIN_ATOMS: int
TABLE_LINE_BYTES: int
MAX_MODELS: int

def threads_from(setting: Optional[str]) -> int: ...
def kernel_from(setting: Optional[str]) -> str: ...
def matrix(coords: npt.NDArray[np.float64], runs: npt.NDArray[np.int32], threads: int,
           kernel: str, *, out: Optional[np.ndarray] = ..., condensed: bool = ...,
           other: Optional[npt.NDArray[np.float64]] = ...,
           pair_out: Optional[Sequence[np.ndarray]] = ...,
           progress: _Progress = ...) -> np.ndarray: ...
def write_table(fd: int, threads: int, kernel: str, *, coords: npt.NDArray[np.float64],
                runs: npt.NDArray[np.int32], progress: _Progress = ...) -> None: ...
def write_values(fd: int, threads: int, kernel: str, coords: npt.NDArray[np.float64],
                 runs: npt.NDArray[np.int32], *, single: bool = ..., condensed: bool = ...,
                 progress: _Progress = ...) -> None: ...
def read_table(path: _Path, threads: int = ...) -> npt.NDArray[np.float64]: ...
def edit_table(values: npt.NDArray[np.float64], threads: int) -> bytes: ...
def read_pdb(path: _Path, count: int,
             threads: int) -> Tuple[npt.NDArray[np.float64], list, int, list, int]: ...
